// The BPE merge loop: merge order, counts of overlapping runs, the minimum
// pair frequency, the pair cap and the progress lines.
#include "trainers/bpe_merge.hpp"

#include <gtest/gtest.h>

namespace {

struct Run {
    std::vector<Word> words;
    std::vector<std::string> symbols;
    std::vector<std::string> merges;
    std::string log;
};

Run run(std::vector<Word> words, std::vector<std::string> symbols, std::uint64_t extra,
        std::uint64_t min_pair_freq, std::uint64_t cap = 0) {
    Run r{std::move(words), std::move(symbols), {}, {}};
    const std::uint64_t target = r.symbols.size() + extra;
    testing::internal::CaptureStderr();
    train_bpe(r.words, r.symbols, r.merges, target, min_pair_freq, cap);
    r.log = testing::internal::GetCapturedStderr();
    return r;
}

TEST(BpeMerge, MergesMostFrequentPairFirstAndFollowsNewPairs) {
    // a=0 b=1 c=2
    auto r = run({{{0, 1}, 5}, {{0, 1, 2}, 3}}, {"a", "b", "c"}, 2, 2);
    EXPECT_EQ(r.merges, (std::vector<std::string>{"a b", "ab c"}));
    EXPECT_EQ(r.symbols, (std::vector<std::string>{"a", "b", "c", "ab", "abc"}));
    EXPECT_EQ(r.words[0].symbols, (std::vector<std::int32_t>{3}));
    EXPECT_EQ(r.words[1].symbols, (std::vector<std::int32_t>{4}));
    EXPECT_EQ(r.log, "");
}

TEST(BpeMerge, OverlappingRunMergesLeftToRight) {
    auto r = run({{{0, 0, 0, 0}, 1}}, {"a"}, 2, 1);
    // (a a) counted 3 times merges into n n, then (n n) has count 1.
    ASSERT_EQ(r.merges, (std::vector<std::string>{"a a", "aa aa"}));
    EXPECT_EQ(r.words[0].symbols, (std::vector<std::int32_t>{2}));

    auto odd = run({{{0, 0, 0}, 1}}, {"a"}, 2, 1);
    // a a a becomes (aa) a; the pair (aa, a) is the only one left.
    EXPECT_EQ(odd.merges, (std::vector<std::string>{"a a", "aa a"}));
}

TEST(BpeMerge, MinimumPairFrequencyIsInclusive) {
    EXPECT_EQ(run({{{0, 1}, 2}}, {"a", "b"}, 1, 2).merges.size(), 1u);
    EXPECT_EQ(run({{{0, 1}, 2}}, {"a", "b"}, 1, 3).merges.size(), 0u);
    // With no minimum a pair that no longer occurs anywhere is not merged.
    EXPECT_EQ(run({{{0, 1}, 1}}, {"a", "b"}, 5, 0).merges, (std::vector<std::string>{"a b"}));
}

TEST(BpeMerge, TargetAtOrBelowTableSizeMergesNothing) {
    std::vector<Word> words{{{0, 1}, 9}};
    std::vector<std::string> symbols{"a", "b"};
    std::vector<std::string> merges;
    testing::internal::CaptureStderr();
    train_bpe(words, symbols, merges, 1, 1, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(merges.empty());
    EXPECT_EQ(symbols.size(), 2u);
}

TEST(BpeMerge, PairCapSkipsKeysBeyondTheFirstAdmitted) {
    auto r = run({{{0, 1}, 1}, {{2, 3}, 5}}, {"a", "b", "c", "d"}, 3, 1, 1);
    EXPECT_EQ(r.merges, (std::vector<std::string>{"a b"}));
    EXPECT_EQ(r.log,
              "pair cap active: skipped 1 new pair keys while building initial stats\n"
              "pair cap total skipped new pair keys: 1\n");
    // Later skips add to the total: (ab, c) cannot be admitted either.
    auto later = run({{{0, 1, 2}, 3}}, {"a", "b", "c"}, 2, 1, 2);
    EXPECT_EQ(later.merges.size(), 1u);
    EXPECT_EQ(later.log, "pair cap total skipped new pair keys: 1\n");
}

TEST(BpeMerge, EqualCountsGoToTheSmallerPairAndProgressEveryThousand) {
    std::vector<std::string> symbols;
    Word word;
    for (int i = 0; i < 1001; ++i) {
        std::string symbol = "s";
        symbol.append(std::to_string(i)).push_back('_');
        symbols.push_back(symbol);
        word.symbols.push_back(i);
    }
    word.freq = 2;
    auto all = run({word}, symbols, 1000, 1);
    EXPECT_EQ(all.merges.size(), 1000u);
    EXPECT_EQ(all.merges[0], "s0_ s1_");
    EXPECT_EQ(all.merges[1], "s2_ s3_");
    EXPECT_EQ(all.log, "Merges: 1000/1000\n");
    EXPECT_EQ(all.words[0].symbols.size(), 1u);

    auto short_of = run({word}, symbols, 999, 1);
    EXPECT_EQ(short_of.merges.size(), 999u);
    EXPECT_EQ(short_of.log, "");
}

}  // namespace
