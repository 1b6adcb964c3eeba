// Worker threads of the short parallel calls (batch encoding, filling id
// lists), started on a processor their creator is not using.
//
// Some schedulers (the one of our measuring machine, a virtual machine, is
// one) queue a new thread on its creator's processor and move it to an idle
// one only at their next balancing pass, about 4 ms later, while the creator
// keeps its processor busy with its own share. A 25 ms batch on two threads
// then ran on one core for its first milliseconds. A worker is therefore
// created bound to another processor of the ones the process may use, and
// unbinds itself as it starts, so the system balances it as usual from then.
#pragma once

#include <cstddef>
#include <functional>

#include <pthread.h>

namespace skeinwork::tokenize {

class WorkerThread {
public:
    // Starts body on a new thread, bound at first to the index-th allowed
    // processor after the caller's (1 for the first worker); where binding is
    // impossible the thread starts unbound. Throws std::system_error when no
    // thread can be made, as std::thread does.
    WorkerThread(std::function<void()> body, std::size_t index);
    WorkerThread(WorkerThread&& other) noexcept;
    WorkerThread& operator=(WorkerThread&&) = delete;
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;
    // Joins a thread not yet joined.
    ~WorkerThread();

    void join();

private:
    pthread_t thread_{};
    bool joinable_ = false;
};

}  // namespace skeinwork::tokenize
