// Worker threads run their body, join, and are left free to run on every
// processor their creator may use, whatever they were started on.
#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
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
