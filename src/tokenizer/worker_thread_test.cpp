// Worker threads run their body, join, and are left free to run on every
// processor their creator may use, whatever they were started on.
#include <gtest/gtest.h>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <vector>

#include "tokenizer/worker_thread.hpp"

using skeinwork::tokenize::WorkerThread;

namespace {

cpu_set_t own_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    return set;
}

// Starts workers 0 to 4 and checks each one's processors as it runs.
void expect_workers_unbound(const cpu_set_t& expected) {
    std::vector<unsigned char> same(5, 0);
    std::atomic<int> ran{0};
    {
        std::vector<WorkerThread> pool;
        for (std::size_t i = 0; i < same.size(); ++i) {
            pool.emplace_back(
                [&, i] {
                    const cpu_set_t got = own_processors();
                    same[i] = CPU_EQUAL(&got, &expected) ? 1 : 0;
                    ++ran;
                },
                i);
        }
        pool[0].join();
        pool[0].join();  // a second join does nothing; the rest join on destruction
    }
    EXPECT_EQ(ran.load(), 5);
    for (std::size_t i = 0; i < same.size(); ++i) EXPECT_TRUE(same[i]) << "worker " << i;
}

}  // namespace

TEST(WorkerThread, RunsAndEndsFreeOnEveryAllowedProcessor) {
    expect_workers_unbound(own_processors());
}

TEST(WorkerThread, OneAllowedProcessorStillRuns) {
    const cpu_set_t saved = own_processors();
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    expect_workers_unbound(one);
    ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
}

#if defined(__x86_64__)
TEST(WorkerThread, StartsUnboundWhereSettingProcessorsIsRefused) {
    // Some sandboxes filter the call that sets a thread's processors. The
    // worker must then start unbound, not fail to start. In a child process:
    // the filter stays in force for the rest of a process's life.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        sock_filter program[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_sched_setaffinity, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
            _exit(3);
        }
        cpu_set_t all;
        CPU_ZERO(&all);
        if (sched_getaffinity(0, sizeof all, &all) != 0 || sched_setaffinity(0, sizeof all, &all) == 0) _exit(4);
        std::atomic<int> ran{0};
        try {
            std::vector<WorkerThread> pool;
            for (std::size_t i = 0; i < 3; ++i) pool.emplace_back([&ran] { ++ran; }, i);
        } catch (...) {
            _exit(5);
        }
        _exit(ran.load() == 3 ? 0 : 6);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: no filter, 4: filter not in force, 5: a worker did not start, 6: a body did not run";
}
#endif
