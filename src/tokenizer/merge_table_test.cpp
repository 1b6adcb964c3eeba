// The flat merge table against the map it is built from: every pair found
// with its merge, every other pair found absent.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tokenizer/merge_table.hpp"

namespace {

using skeinwork::tokenize::MergeInfo;
using skeinwork::tokenize::detail::MergeTable;
using skeinwork::tokenize::detail::pair_key;

using MergeMap = tsl::robin_map<std::uint64_t, MergeInfo, skeinwork::tokenize::detail::IntHash>;

void expect_lookups(const MergeTable& table, std::uint32_t left, std::uint32_t right, const MergeInfo& want,
                    const std::string& what) {
    const std::uint32_t rank = want.rank;
    EXPECT_EQ(table.rank_of(pair_key(left, right)), rank) << what;
    EXPECT_EQ(table.rank(left, right), rank) << what;
    if (rank != MergeTable::kNoRank) {
        EXPECT_EQ(table.find(pair_key(left, right)).merged_symbol, want.merged_symbol) << what;
    }
    if (!table.packed()) return;
    const MergeInfo got = table.packed_view().lookup(left, right);
    EXPECT_EQ(got.rank, rank) << what;
    if (rank != MergeTable::kNoRank) {
        EXPECT_EQ(got.merged_symbol, want.merged_symbol) << what;
    }
}

// Small tables hold long runs of full words, so lookups must look past the
// words the merge steps compare at once; ids past 2^21 take the wide form.
TEST(MergeTable, FindsEveryMergeAndNothingElse) {
    struct Case {
        std::size_t merges;
        std::uint32_t symbols;
    };
    const Case cases[] = {{1, 300}, {7, 12}, {8, 300}, {40, 20}, {3000, 400}, {3000, 70000}, {500, 3000000}};
    std::mt19937 rng(29);
    for (const auto& c : cases) {
        const std::string what = std::to_string(c.merges) + " merges over " + std::to_string(c.symbols) + " symbols";
        MergeMap merges;
        while (merges.size() < c.merges) {
            const std::uint32_t left = rng() % c.symbols;
            const std::uint32_t right = rng() % c.symbols;
            const auto rank = static_cast<std::uint32_t>(merges.size());
            merges.try_emplace(pair_key(left, right), MergeInfo{rank, (left + right + rank) % c.symbols});
        }
        MergeTable table;
        table.build(merges, c.symbols);
        EXPECT_EQ(table.packed(), c.symbols < (1u << 21) - 1) << what;
        for (const auto& [key, info] : merges) {
            expect_lookups(table, static_cast<std::uint32_t>(key >> 32), static_cast<std::uint32_t>(key), info, what);
        }
        const MergeInfo none{MergeTable::kNoRank, 0};
        for (int k = 0; k < 2000; ++k) {
            const std::uint32_t left = rng() % c.symbols;
            const std::uint32_t right = rng() % c.symbols;
            if (merges.count(pair_key(left, right)) == 0) expect_lookups(table, left, right, none, what);
        }
    }
}

}  // namespace
