#include "tokenizer/worker_thread.hpp"

#include <sched.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <system_error>
#include <utility>

namespace skeinwork::tokenize {

namespace {

struct Start {
    std::function<void()> body;
    cpu_set_t allowed{};
    bool unbind = false;
};

void* run_worker(void* arg) {
    std::unique_ptr<Start> start(static_cast<Start*>(arg));
    if (start->unbind) sched_setaffinity(0, sizeof start->allowed, &start->allowed);
    try {
        start->body();
    } catch (...) {
        // As for std::thread: an exception may not leave a thread's body.
        std::terminate();
    }
    return nullptr;
}

// The index-th allowed processor after current, in cyclic order and skipping
// current itself; -1 when there is no other.
int processor_after(const cpu_set_t& allowed, int current, std::size_t index) {
    if (current < 0 || current >= CPU_SETSIZE || index == 0) return -1;
    int others = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) others += cpu != current && CPU_ISSET(cpu, &allowed) ? 1 : 0;
    if (others == 0) return -1;
    std::size_t left = (index - 1) % static_cast<std::size_t>(others);
    for (int step = 1; step < CPU_SETSIZE; ++step) {
        const int cpu = (current + step) % CPU_SETSIZE;
        if (!CPU_ISSET(cpu, &allowed)) continue;
        if (left == 0) return cpu;
        --left;
    }
    return -1;
}

}  // namespace

WorkerThread::WorkerThread(std::function<void()> body, std::size_t index) {
    auto start = std::make_unique<Start>();
    start->body = std::move(body);
    int target = -1;
    if (sched_getaffinity(0, sizeof start->allowed, &start->allowed) == 0) {
        target = processor_after(start->allowed, sched_getcpu(), index);
    }
    int rc = EINVAL;
    if (target >= 0) {
        pthread_attr_t attr;
        if (pthread_attr_init(&attr) == 0) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(target, &one);
            if (pthread_attr_setaffinity_np(&attr, sizeof one, &one) == 0) {
                start->unbind = true;
                rc = pthread_create(&thread_, &attr, run_worker, start.get());
            }
            pthread_attr_destroy(&attr);
        }
    }
    // Binding refused (a processor taken away meanwhile, a sandbox's filter
    // on setting processors): the thread starts where the system puts it.
    if (rc != 0) {
        start->unbind = false;
        rc = pthread_create(&thread_, nullptr, run_worker, start.get());
    }
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start a worker thread");
    start.release();
    joinable_ = true;
}

WorkerThread::WorkerThread(WorkerThread&& other) noexcept
    : thread_(other.thread_), joinable_(std::exchange(other.joinable_, false)) {}

WorkerThread::~WorkerThread() { join(); }

void WorkerThread::join() {
    if (!joinable_) return;
    pthread_join(thread_, nullptr);
    joinable_ = false;
}

}  // namespace skeinwork::tokenize
