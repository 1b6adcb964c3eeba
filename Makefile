# Everyday commands. `make test` is what CI runs on a fresh clone.
SHELL := /bin/bash
VENV ?= .venv
PY := $(VENV)/bin/python
JOBS ?= $(shell nproc)
CMAKE_COMMON := -G Ninja -DSKEINWORK_WERROR=ON -DPython_EXECUTABLE=$(abspath $(PY)) \
	-Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir)

.PHONY: all bootstrap build build-asan ctest ctest-asan install-module pytest test clean

all: build

bootstrap:
	./scripts/bootstrap.sh

build: bootstrap
	cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release $(CMAKE_COMMON) >/dev/null
	cmake --build build/release -j $(JOBS)

build-asan: bootstrap
	cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DSKEINWORK_SANITIZE=ON -DSKEINWORK_BUILD_CLI=OFF $(CMAKE_COMMON) >/dev/null
	cmake --build build/asan -j $(JOBS)

ctest: build
	ctest --test-dir build/release --output-on-failure -j $(JOBS)

ctest-asan: build-asan
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --test-dir build/asan --output-on-failure -j $(JOBS)

# Installs the package (module and command-line programs) into the virtual
# environment; the build directory is kept, so reinstalling is incremental.
install-module: bootstrap
	$(PY) -m pip install --no-build-isolation --progress-bar off \
		-C build-dir=build/wheel -C cmake.define.SKEINWORK_WERROR=ON .

pytest: install-module
	$(PY) -m pytest -q tests/python

test: ctest ctest-asan pytest

clean:
	rm -rf build
