// BPE merges keyed by their symbol pair: the record of one merge and the flat
// table the encoder looks pairs up in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <vector>

#include "tokenizer/string_hash.hpp"

namespace skeinwork::tokenize {

struct MergeInfo {
    std::uint32_t rank = 0;           // position of the merge in the document's list
    std::uint32_t merged_symbol = 0;  // symbol id of the concatenated text
};

namespace detail {

inline std::uint64_t pair_key(std::uint32_t left, std::uint32_t right) {
    return (static_cast<std::uint64_t>(left) << 32) | right;
}

// The merge ranks copied into a flat open-addressing table for encoding. A
// slot's place is known from the key alone, so the merge loop prefetches the
// slots of all of a piece's pairs before it looks at the first (each lookup
// of a first-seen piece misses the cache). When every symbol id fits in 21
// bits and every rank in 22 (any vocabulary of up to a million entries), a
// slot is one 8-byte word holding both symbols and the rank, and the merged
// symbol is read from a side array by rank when a merge is applied; else a
// slot is 16 bytes, key and merge. The small form halves the table a
// first-seen piece's lookups miss in.
//
// The merge steps look the small form up without a branch on the outcome:
// whether a pair has a merge is as good as random to the branch predictor,
// and most pairs they look up have none, so the probe loop's exit was
// mispredicted on a large share of their lookups. They compare the four
// words from the pair's slot on (the first words are repeated after the
// last, so the four never wrap): a key lies before the first empty word, so
// a match among them is the key, and an empty word among them settles a
// miss. Only a run of four full words (a few percent of lookups at this
// load) sends the lookup on to the plain probe.
class MergeTable {
public:
    static constexpr std::uint32_t kNoRank = 0xFFFFFFFFu;

    // symbol_count: one more than the largest symbol id any key holds.
    template <class Map>
    void build(const Map& merges, std::size_t symbol_count) {
        std::size_t capacity = 16;
        while (capacity < merges.size() * 2) capacity *= 2;
        mask_ = capacity - 1;
        std::uint32_t max_rank = 0;
        for (const auto& entry : merges) max_rank = std::max(max_rank, entry.second.rank);
        packed_ = symbol_count < kSymbolLimit && max_rank < kRankLimit;
        slots_.assign(packed_ ? 0 : capacity, Slot{});
        words_.assign(packed_ ? capacity + kWindow - 1 : 0, kEmptyWord);
        merged_of_.assign(packed_ ? std::size_t{max_rank} + 2 : 0, 0);
        for (const auto& [key, info] : merges) {
            std::size_t i = slot_of(key);
            if (packed_) {
                while (words_[i] != kEmptyWord) i = (i + 1) & mask_;
                words_[i] = pack(key) << kRankBits | info.rank;
                merged_of_[info.rank + 1] = info.merged_symbol;
            } else {
                while (slots_[i].key != kEmpty) i = (i + 1) & mask_;
                slots_[i] = Slot{key, info};
            }
        }
        if (packed_) std::copy_n(words_.begin(), kWindow - 1, words_.begin() + static_cast<std::ptrdiff_t>(capacity));
        // Pairs of two symbols below 256 (bytes, in byte-level mode) are
        // every first lookup of a piece: a direct table answers them without
        // hashing, and the pairs a language uses sit close together in it.
        // Ranks below 0xFFFF are kept in 16 bits there (128 KiB instead of 256).
        narrow_bytes_ = max_rank < kNarrowNone;
        byte_ranks_.assign(narrow_bytes_ ? 0 : std::size_t{1} << 16, kNoRank);
        byte_ranks16_.assign(narrow_bytes_ ? std::size_t{1} << 16 : 0, kNarrowNone);
        for (const auto& [key, info] : merges) {
            if ((key >> 32) >= 256 || (key & 0xFFFFFFFFu) >= 256) continue;
            const std::size_t at = (key >> 32) << 8 | (key & 0xFF);
            if (narrow_bytes_) byte_ranks16_[at] = static_cast<std::uint16_t>(info.rank);
            else byte_ranks_[at] = info.rank;
        }
        byte_limit_ = 256;
        empty_ = merges.empty();
    }
    bool empty() const { return empty_; }
    void prefetch(std::uint32_t left, std::uint32_t right) const { prefetch(pair_key(left, right)); }
    void prefetch(std::uint64_t key) const {
        if (packed_) __builtin_prefetch(&words_[slot_of(key)]);
        else __builtin_prefetch(&slots_[slot_of(key)]);
    }
    // The rank of the pair's merge, or kNoRank.
    std::uint32_t rank_of(std::uint64_t key) const {
        if (packed_) return probe(words_.data(), mask_, pack(key), slot_of(key));
        for (std::size_t i = slot_of(key);; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (s.key == key) return s.info.rank;
            if (s.key == kEmpty) return kNoRank;
        }
    }
    std::uint32_t rank(std::uint32_t left, std::uint32_t right) const {
        if ((left | right) < byte_limit_) return byte_rank(byte_ranks_.data(), byte_ranks16_.data(), narrow_bytes_, left, right);
        return rank_of(pair_key(left, right));
    }
    // The symbol a merge makes, for a rank rank_of returned for key.
    std::uint32_t merged_symbol(std::uint64_t key, std::uint32_t rank) const {
        if (packed_) return merged_of_[rank + 1];
        for (std::size_t i = slot_of(key);; i = (i + 1) & mask_) {
            if (slots_[i].key == key) return slots_[i].info.merged_symbol;
        }
    }
    // The merge of a pair, rank kNoRank (and symbol 0) when there is none.
    // The merged symbol is read whether or not the merge will be applied, so
    // a caller that looks pairs up ahead of merging them has it at hand.
    MergeInfo lookup(std::uint32_t left, std::uint32_t right) const {
        const std::uint32_t r = rank(left, right);
        if (packed_) return {r, merged_of_[r + 1]};
        return r == kNoRank ? MergeInfo{kNoRank, 0} : MergeInfo{r, merged_symbol(pair_key(left, right), r)};
    }
    // The packed form's arrays, for a loop that keeps them in registers.
    struct PackedView {
        const std::uint64_t* words;
        const std::uint32_t* merged_after;  // merged symbol at rank + 1; 0 at kNoRank + 1
        const std::uint32_t* byte_ranks;
        const std::uint16_t* byte_ranks16;
        std::size_t mask;
        bool narrow_bytes;
        std::uint32_t rank(std::uint32_t left, std::uint32_t right) const {
            if ((left | right) < 256) return byte_rank(byte_ranks, byte_ranks16, narrow_bytes, left, right);
            const std::uint64_t key = pair_key(left, right);
            const std::uint64_t want = pack(key);
            const std::size_t home = mix64(key, kSlotSeed) & mask;
            const std::uint64_t* w = words + home;
            std::uint64_t got = kEmptyWord;
            bool open = false;
            for (std::size_t j = 0; j < kWindow; ++j) {
                got = w[j] >> kRankBits == want ? w[j] : got;
                open |= w[j] == kEmptyWord;
            }
            // A miss yields kNoRank by arithmetic, not by a branch on the
            // outcome; the one branch left is taken only past the window.
            const bool found = got != kEmptyWord;
            if (__builtin_expect(!(found | open), 0)) return probe(words, mask, want, (home + kWindow) & mask);
            return static_cast<std::uint32_t>(got & kRankMask) | (0u - static_cast<std::uint32_t>(!found));
        }
        // The merged symbol comes from the rank alone; kNoRank wraps to the
        // first entry, 0, so no branch is needed.
        MergeInfo lookup(std::uint32_t left, std::uint32_t right) const {
            const std::uint32_t r = rank(left, right);
            return {r, merged_after[static_cast<std::uint32_t>(r + 1)]};
        }
        void prefetch(std::uint32_t left, std::uint32_t right) const {
            __builtin_prefetch(&words[mix64(pair_key(left, right), kSlotSeed) & mask]);
        }
    };
    // Only for a built, non-empty table in the packed form.
    bool packed() const { return packed_ && !empty_; }
    PackedView packed_view() const {
        return {words_.data(), merged_of_.data(), byte_ranks_.data(), byte_ranks16_.data(), mask_, narrow_bytes_};
    }

    // The merge of a pair, rank kNoRank when there is none.
    MergeInfo find(std::uint64_t key) const {
        const std::uint32_t r = rank_of(key);
        return r == kNoRank ? MergeInfo{kNoRank, 0} : MergeInfo{r, merged_symbol(key, r)};
    }

private:
    static constexpr int kSymbolBits = 21;
    static constexpr int kRankBits = 22;
    static constexpr std::size_t kSymbolLimit = (std::size_t{1} << kSymbolBits) - 1;
    static constexpr std::uint32_t kRankLimit = (std::uint32_t{1} << kRankBits) - 1;
    static constexpr std::uint64_t kRankMask = (std::uint64_t{1} << kRankBits) - 1;
    // All ones: both symbols and the rank at their limits, which build excludes.
    static constexpr std::uint64_t kEmptyWord = ~std::uint64_t{0};
    // No pair key is all ones: symbol ids stay below 2^32 - 1.
    static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
    struct Slot {
        std::uint64_t key = kEmpty;
        MergeInfo info;
    };
    static std::uint64_t pack(std::uint64_t key) { return (key >> 32) << kSymbolBits | (key & 0xFFFFFFFFu); }
    static constexpr std::size_t kWindow = 4;  // words the merge steps compare at once
    static std::uint32_t probe(const std::uint64_t* words, std::size_t mask, std::uint64_t want, std::size_t i) {
        for (;; i = (i + 1) & mask) {
            const std::uint64_t w = words[i];
            if (w >> kRankBits == want) return static_cast<std::uint32_t>(w & kRankMask);
            if (w == kEmptyWord) return kNoRank;
        }
    }
    static constexpr std::uint64_t kSlotSeed = 0x9E3779B97F4A7C15ull;
    static constexpr std::uint16_t kNarrowNone = 0xFFFF;
    static std::uint32_t byte_rank(const std::uint32_t* wide, const std::uint16_t* narrow, bool is_narrow,
                                   std::uint32_t left, std::uint32_t right) {
        if (!is_narrow) return wide[left << 8 | right];
        const std::uint16_t r = narrow[left << 8 | right];
        return r == kNarrowNone ? kNoRank : r;
    }
    std::size_t slot_of(std::uint64_t key) const { return mix64(key, kSlotSeed) & mask_; }
    std::vector<Slot> slots_{Slot{}};
    std::vector<std::uint64_t> words_;
    std::vector<std::uint32_t> merged_of_;  // packed form: merged symbol at rank + 1 (0 at 0)
    std::vector<std::uint32_t> byte_ranks_;    // rank by left << 8 | right, once built
    std::vector<std::uint16_t> byte_ranks16_;  // the same in 16 bits when every rank fits
    std::uint32_t byte_limit_ = 0;             // 256 once a byte table is filled
    bool narrow_bytes_ = false;
    std::size_t mask_ = 0;
    bool packed_ = false;
    bool empty_ = true;
};

}  // namespace detail
}  // namespace skeinwork::tokenize
