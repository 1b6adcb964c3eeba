// A request from outside a run (Ctrl-C in Python) that the long loops of
// training stop at their next check point. Checking costs one relaxed load.
#pragma once

#include <atomic>
#include <stdexcept>

namespace skeinwork {

// Process-wide: set by whoever hosts the run, cleared by it once the run has
// returned.
inline std::atomic<bool>& stop_request() {
    static std::atomic<bool> requested{false};
    return requested;
}

// Thrown at a check point once a stop was requested. Work already saved (count
// chunks) stays, as after a killed run.
struct StopRequested : std::runtime_error {
    StopRequested() : std::runtime_error("interrupted") {}
};

inline void throw_if_stop_requested() {
    if (stop_request().load(std::memory_order_relaxed)) throw StopRequested();
}

}  // namespace skeinwork
