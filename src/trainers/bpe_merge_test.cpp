// The BPE merge loop: merge order, counts of overlapping runs, the minimum
// pair frequency, the pair cap and the progress lines.
#include "trainers/bpe_merge.hpp"
#include "trainers/bpe_merge_tables.hpp"
#include "trainers/symbol_table.hpp"

#include <map>
#include <random>

#include <gtest/gtest.h>

namespace {

struct Run {
    FlatWords words;
    std::vector<std::string> symbols;
    std::vector<std::string> merges;
    std::string log;

    std::vector<std::int32_t> word(std::size_t j) const { return {words.word(j).begin(), words.word(j).end()}; }
};

Run run(const std::vector<Word>& words, std::vector<std::string> symbols, std::uint64_t extra,
        std::uint64_t min_pair_freq, std::uint64_t cap = 0) {
    Run r{{}, std::move(symbols), {}, {}};
    for (const Word& w : words) r.words.add(w.symbols, w.freq);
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
    EXPECT_EQ(r.word(0), (std::vector<std::int32_t>{3}));
    EXPECT_EQ(r.word(1), (std::vector<std::int32_t>{4}));
    EXPECT_EQ(r.log, "");
}

TEST(BpeMerge, OverlappingRunMergesLeftToRight) {
    auto r = run({{{0, 0, 0, 0}, 1}}, {"a"}, 2, 1);
    // (a a) counted 3 times merges into n n, then (n n) has count 1.
    ASSERT_EQ(r.merges, (std::vector<std::string>{"a a", "aa aa"}));
    EXPECT_EQ(r.word(0), (std::vector<std::int32_t>{2}));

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
    FlatWords words;
    words.add(std::vector<std::int32_t>{0, 1}, 9);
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
    EXPECT_EQ(all.words.spans[0].length, 1u);

    auto short_of = run({word}, symbols, 999, 1);
    EXPECT_EQ(short_of.merges.size(), 999u);
    EXPECT_EQ(short_of.log, "");
}

// Recounts every pair before each merge: the slow, obviously right loop.
std::vector<std::string> reference_merges(std::vector<Word> words, std::vector<std::string> symbols,
                                          std::size_t wanted, std::uint64_t min_pair_freq) {
    std::vector<std::string> merges;
    while (merges.size() < wanted) {
        std::map<std::uint64_t, std::uint64_t> counts;
        for (const Word& w : words) {
            for (std::size_t i = 0; i + 1 < w.symbols.size(); ++i) counts[pair_key(w.symbols[i], w.symbols[i + 1])] += w.freq;
        }
        std::uint64_t best = 0;
        std::uint64_t best_count = 0;
        for (const auto& [key, count] : counts) {
            if (count > best_count) best = key, best_count = count;
        }
        if (best_count == 0 || best_count < min_pair_freq) break;
        const std::int32_t a = pair_left(best);
        const std::int32_t b = pair_right(best);
        const auto n = static_cast<std::int32_t>(symbols.size());
        merges.push_back(symbols[a] + " " + symbols[b]);
        symbols.push_back(symbols[a] + symbols[b]);
        for (Word& w : words) {
            std::vector<std::int32_t> out;
            for (std::size_t i = 0; i < w.symbols.size(); ++i) {
                if (i + 1 < w.symbols.size() && w.symbols[i] == a && w.symbols[i + 1] == b) {
                    out.push_back(n);
                    ++i;
                } else {
                    out.push_back(w.symbols[i]);
                }
            }
            w.symbols = std::move(out);
        }
    }
    return merges;
}

TEST(BpeMerge, MatchesRecountingEveryPairOnRandomWords) {
    // Few symbols give long runs and overlapping pairs; many words give long
    // holder lists that are freed and reused as the merges go on.
    std::mt19937 rng(7);
    for (const auto& [alphabet, word_count, min_pair_freq] :
         std::vector<std::tuple<int, int, std::uint64_t>>{{2, 50, 1}, {3, 400, 2}, {6, 3000, 1}, {20, 2000, 3}}) {
        std::vector<std::string> symbols;
        for (int i = 0; i < alphabet; ++i) symbols.push_back(std::string(1, static_cast<char>('a' + i)));
        std::vector<Word> words;
        for (int j = 0; j < word_count; ++j) {
            Word w;
            const int length = 1 + static_cast<int>(rng() % 14);
            for (int i = 0; i < length; ++i) w.symbols.push_back(static_cast<std::int32_t>(rng() % alphabet));
            w.freq = 1 + rng() % (j % 7 == 0 ? 40 : 4);
            words.push_back(std::move(w));
        }
        const std::size_t wanted = 300;
        const auto expected = reference_merges(words, symbols, wanted, min_pair_freq);
        const auto r = run(words, symbols, wanted, min_pair_freq);
        EXPECT_EQ(r.merges, expected) << "alphabet " << alphabet << ", " << word_count << " words";
        EXPECT_EQ(r.log, "");
    }
}

using bpe_merge::HolderLists;
using bpe_merge::kNoPlace;
using bpe_merge::PairInfo;
using bpe_merge::PairPlaces;

TEST(BpeMergeTables, HolderListsMatchPlainListsThroughReuse) {
    // Lists grow, are taken out and grow again, so freed blocks are reused
    // and split; words repeat to exercise the "already last" rule.
    std::mt19937 rng(3);
    std::vector<PairInfo> pairs(300);
    std::vector<std::vector<std::uint32_t>> model(pairs.size());
    HolderLists lists;
    std::vector<std::uint32_t> out;
    for (int step = 0; step < 60000; ++step) {
        const std::size_t p = rng() % (step % 3 == 0 ? pairs.size() : 20);
        if (rng() % 50 == 0) {
            lists.take_out(pairs[p], out);
            ASSERT_EQ(out, model[p]) << "pair " << p << " at step " << step;
            model[p].clear();
            continue;
        }
        const auto word = static_cast<std::uint32_t>(rng() % 8 == 0 && !model[p].empty() ? model[p].back() : rng());
        lists.add(pairs[p], word);
        if (model[p].empty() || model[p].back() != word) model[p].push_back(word);
    }
    for (std::size_t p = 0; p < pairs.size(); ++p) {
        lists.take_out(pairs[p], out);
        EXPECT_EQ(out, model[p]) << "pair " << p;
    }
}

TEST(BpeMergeTables, PlacesFindEveryKeyAsTheTableGrows) {
    std::vector<PairInfo> pairs;
    PairPlaces places(pairs);
    for (std::int32_t i = 0; i < 100000; ++i) {
        pairs.emplace_back().key = pair_key(i % 317, i / 317);
        places.insert(pairs.back().key, static_cast<std::uint32_t>(pairs.size() - 1));
    }
    for (std::size_t p = 0; p < pairs.size(); ++p) ASSERT_EQ(places.find(pairs[p].key), p);
    for (std::int32_t i = 0; i < 1000; ++i) EXPECT_EQ(places.find(pair_key(i, 1000000)), kNoPlace);
}

TEST(BpeMergeTables, PlacesTellApartKeysWithTheSameTagAndBucket) {
    // Two keys whose hashes agree in the upper half (the bucket's tag) and in
    // the home bucket of a new 16-bucket table: only the keys tell them apart.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;  // (tag and home bucket, key)
    for (std::int32_t i = 0; i < 1024; ++i) {
        for (std::int32_t j = 0; j < 1024; ++j) {
            const std::uint64_t h = PairKeyHash{}(pair_key(i, j));
            seen.emplace_back((h >> 32) << 4 | (h & 15), pair_key(i, j));
        }
    }
    std::sort(seen.begin(), seen.end());
    const auto twin = std::adjacent_find(seen.begin(), seen.end(),
                                         [](const auto& x, const auto& y) { return x.first == y.first; });
    ASSERT_NE(twin, seen.end());
    std::vector<PairInfo> pairs(2);
    pairs[0].key = twin->second;
    pairs[1].key = std::next(twin)->second;
    PairPlaces places(pairs);
    places.insert(pairs[0].key, 0);
    EXPECT_EQ(places.find(pairs[1].key), kNoPlace);
    places.insert(pairs[1].key, 1);
    EXPECT_EQ(places.find(pairs[0].key), 0u);
    EXPECT_EQ(places.find(pairs[1].key), 1u);
}

}  // namespace
