// The tables of the BPE merge loop: a record per pair key, the pairs' holder
// lists in one arena, and the map from a pair key to its record.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "trainers/train_types.hpp"

namespace bpe_merge {

constexpr std::uint32_t kNoPlace = 0xFFFFFFFFu;

// What the loop keeps per pair key: its count, the words that hold or once
// held it (a list in HolderLists) and the last merge that raised it (so a
// merge queues each raised pair once, without sorting). Kept in one dense
// array; PairPlaces maps a key to its place there.
struct PairInfo {
    std::uint64_t key = 0;
    std::uint64_t count = 0;
    std::uint32_t raised_in = 0;     // merge number + 1; 0 = never raised
    std::uint32_t holders_at = 0;    // arena offset, or the one holder itself
    std::uint32_t holders_size = 0;
    std::uint8_t holders_log = 0;    // the list has room for 2^log; 0 = held in place
};

// The holder lists of all pairs in one arena of word indices, in blocks of
// power-of-two sizes; a list of one word needs no block. A freed block waits
// in the list of its size; a request for a size with none waiting splits the
// smallest larger block that waits (so the big lists of early merges become
// room for small ones), else takes fresh room at the arena's end. Blocks are
// never joined again.
class HolderLists {
public:
    // Appends word unless it is already the last holder.
    void add(PairInfo& p, std::uint32_t word) {
        if (p.holders_log == 0) {
            if (p.holders_size == 0) {
                p.holders_at = word;
                p.holders_size = 1;
                return;
            }
            if (p.holders_at == word) return;
            const std::uint32_t at = take(1);
            arena_[at] = p.holders_at;
            arena_[at + 1] = word;
            p.holders_at = at;
            p.holders_size = 2;
            p.holders_log = 1;
            return;
        }
        if (arena_[p.holders_at + p.holders_size - 1] == word) return;
        if (p.holders_size == (1u << p.holders_log)) {
            const std::uint32_t at = take(p.holders_log + 1u);
            std::copy_n(arena_.data() + p.holders_at, p.holders_size, arena_.data() + at);
            give(p.holders_at, p.holders_log);
            p.holders_at = at;
            ++p.holders_log;
        }
        arena_[p.holders_at + p.holders_size++] = word;
    }

    // Room for entries before the arena moves: a move leaves the old arena
    // with the allocator, resident.
    void reserve(std::size_t entries) { arena_.reserve(entries); }

    // Moves the pair's list into out and frees its room.
    void take_out(PairInfo& p, std::vector<std::uint32_t>& out) {
        out.clear();
        if (p.holders_log == 0) {
            if (p.holders_size != 0) out.push_back(p.holders_at);
        } else {
            const std::uint32_t* list = arena_.data() + p.holders_at;
            out.assign(list, list + p.holders_size);
            give(p.holders_at, p.holders_log);
        }
        p.holders_size = 0;
        p.holders_log = 0;
    }

private:
    std::uint32_t take(unsigned log) {
        if (log >= waiting_.size()) throw std::length_error("pair holder list exceeds 2^31 entries");
        if (!waiting_[log].empty()) {
            const std::uint32_t at = waiting_[log].back();
            waiting_[log].pop_back();
            return at;
        }
        for (unsigned k = log + 1; k < waiting_.size(); ++k) {
            if (waiting_[k].empty()) continue;
            const std::uint32_t at = waiting_[k].back();
            waiting_[k].pop_back();
            // Keep the low half, leave the high half waiting, down to log.
            while (k > log) {
                --k;
                waiting_[k].push_back(at + (1u << k));
            }
            return at;
        }
        const std::size_t at = arena_.size();
        if (at + (std::size_t{1} << log) > kNoPlace) throw std::length_error("pair holder lists exceed 2^32 entries");
        arena_.resize(at + (std::size_t{1} << log));
        return static_cast<std::uint32_t>(at);
    }
    void give(std::uint32_t at, unsigned log) { waiting_[log].push_back(at); }

    std::vector<std::uint32_t> arena_;
    std::array<std::vector<std::uint32_t>, 32> waiting_;
};

// Pair key -> place in the pairs array: linear probing over 64-bit buckets
// that hold the upper half of the key's hash beside the place, so a probe
// loads a pair only when the halves agree. Pairs are never removed.
class PairPlaces {
public:
    explicit PairPlaces(const std::vector<PairInfo>& pairs) : pairs_(pairs) { rehash(16); }

    // Room for keys entries before the table grows.
    void reserve(std::size_t keys) {
        std::size_t n = 16;
        while (n / 4 * 3 < keys) n *= 2;
        if (n > buckets_.size()) rehash(n);
    }

    std::uint32_t find(std::uint64_t key) const {
        const std::uint64_t h = PairKeyHash{}(key);
        for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
            const std::uint64_t b = buckets_[i];
            if (b == kEmpty) return kNoPlace;
            if ((b >> 32) == (h >> 32) && pairs_[b & 0xFFFFFFFFu].key == key) return static_cast<std::uint32_t>(b);
        }
    }

    // The key must not be present yet.
    void insert(std::uint64_t key, std::uint32_t place) {
        if ((size_ + 1) * 4 > buckets_.size() * 3) rehash(std::max<std::size_t>(16, buckets_.size() * 2));
        put(key, place);
        ++size_;
    }

private:
    static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};

    void put(std::uint64_t key, std::uint32_t place) {
        const std::uint64_t h = PairKeyHash{}(key);
        std::size_t i = h & mask_;
        while (buckets_[i] != kEmpty) i = (i + 1) & mask_;
        buckets_[i] = (h >> 32 << 32) | place;
    }

    // A bucket keeps half of the hash; the whole comes back from the key its
    // place leads to.
    void rehash(std::size_t n) {
        std::vector<std::uint64_t> old(n, kEmpty);
        old.swap(buckets_);
        mask_ = n - 1;
        for (const std::uint64_t b : old) {
            if (b != kEmpty) put(pairs_[b & 0xFFFFFFFFu].key, static_cast<std::uint32_t>(b));
        }
    }

    const std::vector<PairInfo>& pairs_;
    std::vector<std::uint64_t> buckets_;
    std::size_t mask_ = 0;
    std::size_t size_ = 0;
};

}  // namespace bpe_merge
