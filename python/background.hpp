// Long calls from Python: the work runs on a helper thread while the calling
// thread waits without the interpreter lock, waking often enough to pass on
// Ctrl-C and the output written to standard error.
#pragma once

#include <atomic>
#include <functional>

#include <pybind11/pybind11.h>

namespace skeinwork::python {

// Called with the interpreter lock held. Runs work(stop) on a helper thread;
// every 100 ms the calling thread takes the lock, hands what was written to
// the process's standard error (when sys.stderr is another object, as in a
// notebook) to sys.stderr, and lets Python run its signal handlers. When a
// handler raises (KeyboardInterrupt), stop and the training loops' process-wide
// stop request are set, the work is awaited (the request is then cleared) and
// that exception is raised; work is expected to return soon after stop is set.
// Exceptions of work are raised here once it has returned.
void run_in_background(const std::function<void(const std::atomic<bool>& stop)>& work);

}  // namespace skeinwork::python
