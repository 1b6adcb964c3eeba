// A set of 64-bit hashes that answers "certainly not held" from a bit array
// small enough to stay in the core's own cache, so a key that is not in a
// large read-only table costs no trip to memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace skeinwork::tokenize::detail {

// Each key sets kProbes bits of one word, so one load answers; the array
// holds bits_per_key to twice that many bits per key. With 2 bits and 16 to
// 32 bits a key about one absent key in a hundred gets a false "maybe"; with
// 3 bits and 10 to 20 bits a key, about one in fifty.
template <int kProbes>
class BitFilter {
    static_assert(kProbes >= 1 && kProbes <= 6);

public:
    template <class ForEachHash>
    void build(std::size_t keys, std::size_t bits_per_key, ForEachHash&& for_each_hash) {
        std::size_t words = 1;
        while (words * 64 < keys * bits_per_key) words *= 2;
        words_.assign(keys == 0 ? 0 : words, 0);
        mask_ = words - 1;
        if (keys != 0) for_each_hash([&](std::uint64_t hash) { words_[word(hash)] |= bits(hash); });
    }
    bool may_hold(std::uint64_t hash) const {
        if (words_.empty()) return false;
        const std::uint64_t b = bits(hash);
        return (words_[word(hash)] & b) == b;
    }

private:
    // The word from the middle of the hash, the bits from its top.
    std::size_t word(std::uint64_t hash) const { return static_cast<std::size_t>(hash >> 20) & mask_; }
    static std::uint64_t bits(std::uint64_t hash) {
        std::uint64_t b = 0;
        for (int k = 0; k < kProbes; ++k) b |= std::uint64_t{1} << ((hash >> (58 - 6 * k)) & 63);
        return b;
    }
    std::vector<std::uint64_t> words_;
    std::size_t mask_ = 0;
};

}  // namespace skeinwork::tokenize::detail
