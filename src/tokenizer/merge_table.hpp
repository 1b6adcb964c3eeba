// BPE merges keyed by their symbol pair: the record of one merge and the flat
// table the encoder looks pairs up in.
#pragma once

#include <cstddef>
#include <cstdint>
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

// The merge ranks copied into a flat open-addressing table for encoding: 16
// bytes a slot, and a slot's place is known from the key alone, so the merge
// loop prefetches the slots of all of a piece's pairs before it looks at the
// first (each lookup of a first-seen piece misses the cache).
class MergeTable {
public:
    template <class Map>
    void build(const Map& merges) {
        std::size_t capacity = 16;
        while (capacity < merges.size() * 2) capacity *= 2;
        slots_.assign(capacity, Slot{});
        mask_ = capacity - 1;
        for (const auto& [key, info] : merges) {
            std::size_t i = slot_of(key);
            while (slots_[i].key != kEmpty) i = (i + 1) & mask_;
            slots_[i] = Slot{key, info};
        }
        empty_ = merges.empty();
    }
    bool empty() const { return empty_; }
    void prefetch(std::uint64_t key) const { __builtin_prefetch(&slots_[slot_of(key)]); }
    const MergeInfo* find(std::uint64_t key) const {
        for (std::size_t i = slot_of(key);; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (s.key == key) return &s.info;
            if (s.key == kEmpty) return nullptr;
        }
    }
    // The rank of the pair's merge, or kNoRank.
    static constexpr std::uint32_t kNoRank = 0xFFFFFFFFu;
    std::uint32_t rank(std::uint32_t left, std::uint32_t right) const {
        const MergeInfo* m = find(pair_key(left, right));
        return m != nullptr ? m->rank : kNoRank;
    }

private:
    // No pair key is all ones: symbol ids stay below 2^32 - 1.
    static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
    struct Slot {
        std::uint64_t key = kEmpty;
        MergeInfo info;
    };
    std::size_t slot_of(std::uint64_t key) const { return mix64(key, 0x9E3779B97F4A7C15ull) & mask_; }
    std::vector<Slot> slots_{Slot{}};
    std::size_t mask_ = 0;
    bool empty_ = true;
};

}  // namespace detail
}  // namespace skeinwork::tokenize
