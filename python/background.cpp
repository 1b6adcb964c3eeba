// Helper-thread runner for long calls: Ctrl-C and standard error for Python.
#include "python/background.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <iostream>
#include <mutex>
#include <thread>

#include "config/stop_request.hpp"

namespace py = pybind11;

namespace skeinwork::python {

namespace {

// Only one call at a time owns file descriptor 2; a call that starts while
// another captures writes into the same pipe, which that call passes on.
std::atomic<bool> g_capturing{false};

// Sends the bytes written to file descriptor 2 during a call to sys.stderr,
// when sys.stderr is not that descriptor (a notebook, a test's capture).
class StderrCapture {
public:
    StderrCapture() {
        py::object target = py::module_::import("sys").attr("stderr");
        if (target.is_none() || !py::hasattr(target, "write")) return;
        try {
            if (target.attr("fileno")().cast<int>() == STDERR_FILENO) return;
        } catch (const py::error_already_set&) {
            // No descriptor behind it: this is the case we capture for.
        }
        bool expected = false;
        if (!g_capturing.compare_exchange_strong(expected, true)) return;
        int fds[2];
        if (::pipe(fds) != 0) {
            g_capturing = false;
            return;
        }
        std::fflush(stderr);
        std::cerr.flush();
        saved_ = ::dup(STDERR_FILENO);
        if (saved_ < 0 || ::dup2(fds[1], STDERR_FILENO) < 0) {
            if (saved_ >= 0) ::close(saved_);
            ::close(fds[0]);
            ::close(fds[1]);
            saved_ = -1;
            g_capturing = false;
            return;
        }
        ::close(fds[1]);
        read_ = fds[0];
        ::fcntl(read_, F_SETFL, ::fcntl(read_, F_GETFL) | O_NONBLOCK);
        target_ = std::move(target);
        decoder_ = py::module_::import("codecs").attr("getincrementaldecoder")("utf-8")("replace");
    }
    ~StderrCapture() {
        if (read_ < 0) return;
        std::fflush(stderr);
        std::cerr.flush();
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        try {
            pump();
        } catch (const py::error_already_set&) {
        }
        ::close(read_);
        g_capturing = false;
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // With the lock held: passes on whatever is waiting in the pipe.
    void pump() {
        if (read_ < 0) return;
        char buffer[65536];
        std::string bytes;
        // Bounded, so a writer that never pauses cannot hold this thread here.
        while (bytes.size() < (1u << 20)) {
            const ssize_t got = ::read(read_, buffer, sizeof buffer);
            if (got <= 0) break;
            bytes.append(buffer, static_cast<std::size_t>(got));
        }
        if (bytes.empty()) return;
        py::object text = decoder_.attr("decode")(py::bytes(bytes));
        target_.attr("write")(text);
        if (py::hasattr(target_, "flush")) target_.attr("flush")();
    }

private:
    int saved_ = -1;
    int read_ = -1;
    py::object target_;
    py::object decoder_;
};

}  // namespace

void run_in_background(const std::function<void(const std::atomic<bool>& stop)>& work) {
    StderrCapture capture;
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable finished_cv;
    bool finished = false;
    std::exception_ptr failure;

    std::thread helper([&] {
        try {
            work(stop);
        } catch (...) {
            failure = std::current_exception();
        }
        std::lock_guard lock(mutex);
        finished = true;
        finished_cv.notify_all();
    });

    bool interrupted = false;
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    for (;;) {
        bool done = false;
        {
            py::gil_scoped_release release;
            std::unique_lock lock(mutex);
            done = finished_cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return finished; });
        }
        bool signalled = false;
        try {
            capture.pump();
        } catch (py::error_already_set& e) {
            // Writing runs Python code, which may be where a pending Ctrl-C
            // surfaces; any other failure of sys.stderr loses the text only.
            if (!e.matches(PyExc_Exception)) {
                e.restore();
                signalled = true;
            }
        }
        if (!signalled && !interrupted) signalled = PyErr_CheckSignals() != 0;
        if (signalled && !interrupted) {
            interrupted = true;
            PyErr_Fetch(&type, &value, &traceback);
            stop.store(true);
            skeinwork::stop_request().store(true);
        } else if (signalled) {
            PyErr_Clear();
        }
        if (done) break;
    }
    {
        py::gil_scoped_release release;
        helper.join();
    }
    if (interrupted) skeinwork::stop_request().store(false);
    capture.pump();
    if (interrupted) {
        PyErr_Restore(type, value, traceback);
        throw py::error_already_set();
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace skeinwork::python
