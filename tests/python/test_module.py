import os
import shutil
import subprocess
import sys
import sysconfig

import pytest

import skeinwork_cpp


def test_version_and_doc():
    assert skeinwork_cpp.__version__ == "0.3.3"
    assert skeinwork_cpp.__doc__.startswith("Skeinwork")


def _other_interpreter():
    for minor in ("3.12", "3.11", "3.10"):
        path = shutil.which("python" + minor)
        if path:
            probe = subprocess.run([path, "-c", "import sys; print(sys.version)"],
                                   capture_output=True, text=True)
            if probe.returncode == 0:
                return path, probe.stdout.strip()
    return None, None


def test_import_under_other_interpreter_fails_with_version_message(tmp_path):
    python, version = _other_interpreter()
    if python is None:
        pytest.skip("no second CPython on this machine")
    # Copy the extension under an untagged name so the other interpreter loads it.
    shutil.copy(skeinwork_cpp.__file__, tmp_path / "skeinwork_cpp.so")
    # Lazy binding lets the module's init run (and refuse) before the loader
    # trips over symbols that only exist in the interpreter it was built for.
    code = "import os, sys; sys.setdlopenflags(os.RTLD_LAZY); import skeinwork_cpp"
    result = subprocess.run([python, "-c", code], cwd=tmp_path,
                            capture_output=True, text=True, env={**os.environ, "PYTHONPATH": ""})
    assert result.returncode != 0
    compiled = "%d.%d" % sys.version_info[:2]
    expected = ("ImportError: Python version mismatch: module was compiled for Python %s, "
                "but the interpreter version is incompatible: %s." % (compiled, version))
    assert expected in result.stderr
