// The per-thread piece cache: an open-addressing table from piece bytes to
// ids, and the scratch buffers of the model algorithms that travel with it,
// so the shared encoder stays read-only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/bpe_matcher.hpp"
#include "tokenizer/string_hash.hpp"

namespace skeinwork::tokenize {

class TokenizerEncoder;

namespace detail {
// Scratch of the model algorithms on pieces the cache has not seen.
struct BpeNode {
    std::uint32_t symbol;
    std::int32_t prev;
    std::int32_t next;
};
struct BpeCandidate {
    std::uint32_t rank;
    std::int32_t pos;
    std::uint32_t left;
    std::uint32_t right;
};
struct EncodeScratch {
    std::string pretoken;                  // re-encoded pre-token or word
    std::string text;                      // re-encoded piece text
    std::string text2;                     // raw bytes behind a byte-level piece
    std::string candidate;                 // prefixed WordPiece candidate
    std::vector<std::uint32_t> symbols;    // BPE symbols of a piece
    std::vector<std::uint32_t> pair_ranks; // merge rounds: the rank of each adjacent pair's merge (all ones: none)
    std::vector<std::uint32_t> origin;     // where each symbol of a round came from
    std::vector<unsigned char> merged;     // whether a round made it
    std::vector<BpeNode> nodes;            // heap-ordered merge loop
    std::vector<BpeCandidate> heap;
    std::vector<std::int32_t> batch;
    MatchScratch match;                    // linear BPE search
    std::vector<std::uint32_t> offsets;    // byte offset of every code point
    std::vector<double> best;              // Unigram lattice
    std::vector<std::int32_t> prev;
    std::vector<std::int32_t> entry_at;
    std::vector<std::uint32_t> result;     // uncached results
};
}  // namespace detail

namespace detail {
// A piece as the cache looks it up: its bytes, its hash and, when it is short,
// its two zero-padded words, so a hit compares two words and no bytes.
struct PieceKey {
    std::string_view text;
    std::uint64_t hash = 0;
    std::uint64_t a = 0;
    std::uint64_t b = 0;
};

// readable: 16 bytes can be read from the piece's start, so a short piece's
// words come from two masked loads with no branch on its length.
[[gnu::always_inline]] inline PieceKey make_piece_key(std::string_view piece, bool readable = false) {
    PieceKey key{piece};
    if (piece.size() > text_hash::kShortKey) {
        key.hash = text_hash::hash_long(piece.data(), piece.size());
        return key;
    }
    if (readable) text_hash::short_key_words_readable(piece.data(), piece.size(), key.a, key.b);
    else text_hash::short_key_words(piece.data(), piece.size(), key.a, key.b);
    key.hash = text_hash::hash_words(key.a, key.b, piece.size());
    return key;
}

// Open-addressing table from piece text to ids, 32 bytes a slot (two to a
// cache line, so a table that holds a corpus's common words stays small). A
// short key lives in its slot as its two words, and up to two ids inline;
// longer keys and id lists live on the heap. The slot of a key is known from
// its hash alone, so the encoder prefetches the slots of the next pieces
// while it works on the current one.
//
// A table given a limit never holds more entries than that: when an insert
// finds it full, a sweep keeps the entries looked up most since the last
// sweep (at most half the limit) and drops the rest, so the pieces a corpus
// keeps repeating stay while one-off pieces pass through.
class PieceTable {
public:
    PieceTable() = default;
    PieceTable(const PieceTable&) = delete;
    PieceTable& operator=(const PieceTable&) = delete;
    PieceTable(PieceTable&& other) noexcept { swap(other); }
    PieceTable& operator=(PieceTable&& other) noexcept {
        PieceTable gone(std::move(other));
        swap(gone);
        return *this;
    }
    ~PieceTable() { release_all(); }

    // Sets ids to the ids cached for key and returns true, or returns false.
    bool find(const PieceKey& key, std::span<const std::uint32_t>& ids) const {
        const Slot* s = lookup(key);
        if (s == nullptr) return false;
        ids = s->ids();
        return true;
    }
    // find, counting the lookup for the entry's survival of the next sweep.
    bool find_use(const PieceKey& key, std::span<const std::uint32_t>& ids) {
        Slot* s = const_cast<Slot*>(lookup(key));
        if (s == nullptr) return false;
        if (s->state < kMaxUses) s->state += kUse;
        ids = s->ids();
        return true;
    }
    // whole: the entry is one whole token (counted apart, see whole()).
    std::span<const std::uint32_t> insert(const PieceKey& key, std::span<const std::uint32_t> ids,
                                          bool whole = false) {
        if (limit_ != 0 && size_ >= limit_) sweep();
        if ((size_ + 1) * 2 > slots_.size()) grow(slots_.empty() ? 16 : slots_.size() * 2);
        Slot& s = free_slot(key.hash);
        s.state = whole ? kUsed | kWhole : kUsed;
        s.tag = static_cast<std::uint32_t>(key.hash >> 32);
        if (key.text.size() <= text_hash::kShortKey) {
            s.key_length = static_cast<std::uint8_t>(key.text.size());
            s.a = key.a;
            s.b = key.b;
        } else {
            auto* bytes = new char[key.text.size()];
            std::memcpy(bytes, key.text.data(), key.text.size());
            s.key_length = kLongKey;
            s.a = reinterpret_cast<std::uintptr_t>(bytes);
            s.b = key.text.size();
        }
        if (ids.size() <= 2) {
            s.id_count = static_cast<std::uint16_t>(ids.size());
            if (!ids.empty()) std::memcpy(s.inline_ids, ids.data(), ids.size() * sizeof(std::uint32_t));
        } else {
            auto* block = new std::uint32_t[ids.size() + 1];
            block[0] = static_cast<std::uint32_t>(ids.size());
            std::memcpy(block + 1, ids.data(), ids.size() * sizeof(std::uint32_t));
            s.id_count = kHeapIds;
            std::memcpy(s.inline_ids, &block, sizeof block);
        }
        ++size_;
        if (whole) ++whole_;
        return s.ids();
    }
    void prefetch(std::uint64_t hash) const {
        if (!slots_.empty()) __builtin_prefetch(&slots_[hash & mask_]);
    }
    void reserve(std::size_t entries) {
        std::size_t cap = 16;
        while (cap < entries * 2) cap *= 2;
        if (cap > slots_.size()) grow(cap);
    }
    // At most entries entries from now on (0: no bound).
    void set_limit(std::size_t entries) {
        limit_ = entries;
        while (limit_ != 0 && size_ > limit_) sweep();
    }
    // Drops every entry; the slot array is kept for the next fill.
    void clear() {
        if (size_ == 0) return;
        release_all();
        std::fill(slots_.begin(), slots_.end(), Slot{});
        size_ = 0;
        whole_ = 0;
    }
    std::size_t size() const { return size_; }
    // Entries inserted as whole tokens.
    std::size_t whole() const { return whole_; }

private:
    static constexpr std::uint8_t kLongKey = 0xFF;
    static constexpr std::uint16_t kHeapIds = 0xFFFF;
    // Slot state: bit 0 in use, bit 1 a whole token, the rest how often it
    // was looked up since the last sweep (saturating).
    static constexpr std::uint8_t kUsed = 1;
    static constexpr std::uint8_t kWhole = 2;
    static constexpr std::uint8_t kUse = 4;
    static constexpr std::uint8_t kMaxUses = 0xFF - kUse + 1;
    static constexpr unsigned kUseLevels = 64;

    // Trivially copyable: growing the table moves slots (and what they own)
    // by copying them; only release() frees what a slot points to.
    struct alignas(32) Slot {
        std::uint64_t a = 0;  // short key: its first word; long key: the address of its bytes
        std::uint64_t b = 0;  // short key: its second word; long key: its length
        std::uint32_t tag = 0;  // upper half of the key's hash
        std::uint8_t state = 0;
        std::uint8_t key_length = 0;  // up to kShortKey, or kLongKey
        std::uint16_t id_count = 0;   // up to 2 inline, or kHeapIds
        std::uint32_t inline_ids[2] = {};  // the ids, or the address of a block: count, then the ids

        unsigned uses() const { return state / kUse; }
        const char* long_key() const { return reinterpret_cast<const char*>(static_cast<std::uintptr_t>(a)); }
        std::uint32_t* id_block() const {
            std::uint32_t* block;
            std::memcpy(&block, inline_ids, sizeof block);
            return block;
        }
        bool holds(const PieceKey& key) const {
            if (key_length != kLongKey) return key_length == key.text.size() && a == key.a && b == key.b;
            return b == key.text.size() && std::memcmp(long_key(), key.text.data(), key.text.size()) == 0;
        }
        std::span<const std::uint32_t> ids() const {
            if (id_count != kHeapIds) return {inline_ids, id_count};
            const std::uint32_t* block = id_block();
            return {block + 1, block[0]};
        }
        std::uint64_t hash() const {
            if (key_length == kLongKey) return text_hash::hash_long(long_key(), static_cast<std::size_t>(b));
            return text_hash::hash_words(a, b, key_length);
        }
        void release() {
            if (key_length == kLongKey) delete[] long_key();
            if (id_count == kHeapIds) delete[] id_block();
        }
    };
    static_assert(sizeof(Slot) == 32);

    const Slot* lookup(const PieceKey& key) const {
        if (size_ == 0) return nullptr;
        const auto tag = static_cast<std::uint32_t>(key.hash >> 32);
        for (std::size_t i = key.hash & mask_;; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (!s.state) return nullptr;
            if (s.tag == tag && s.holds(key)) return &s;
        }
    }
    Slot& free_slot(std::uint64_t hash) {
        std::size_t i = hash & mask_;
        while (slots_[i].state) i = (i + 1) & mask_;
        return slots_[i];
    }
    void grow(std::size_t capacity) {
        std::vector<Slot> old(capacity);
        old.swap(slots_);
        mask_ = capacity - 1;
        for (const Slot& s : old) {
            if (s.state) free_slot(s.hash()) = s;
        }
    }
    // Keeps the entries looked up most since the last sweep, at most half
    // the limit and never one that was not looked up, with their counts
    // halved so that a piece that falls out of use leaves in a few sweeps.
    void sweep() {
        std::size_t at_least[kUseLevels + 1] = {};
        for (const Slot& s : slots_) {
            if (s.state) ++at_least[s.uses()];
        }
        for (unsigned u = kUseLevels - 1; u-- > 0;) at_least[u] += at_least[u + 1];
        const std::size_t keep = limit_ / 2;
        unsigned threshold = 1;
        while (threshold < kUseLevels && at_least[threshold] > keep) ++threshold;
        kept_.clear();
        for (Slot& s : slots_) {
            if (!s.state) continue;
            if (s.uses() >= threshold) {
                Slot moved = s;
                moved.state = static_cast<std::uint8_t>((moved.state & (kUsed | kWhole)) | ((s.uses() / 2) * kUse));
                kept_.push_back(moved);
            } else {
                s.release();
            }
            s = Slot{};
        }
        size_ = kept_.size();
        whole_ = 0;
        for (const Slot& s : kept_) {
            free_slot(s.hash()) = s;
            if (s.state & kWhole) ++whole_;
        }
    }
    void release_all() {
        if (size_ == 0) return;
        for (Slot& s : slots_) {
            if (s.state) s.release();
        }
    }
    void swap(PieceTable& other) noexcept {
        slots_.swap(other.slots_);
        kept_.swap(other.kept_);
        std::swap(mask_, other.mask_);
        std::swap(size_, other.size_);
        std::swap(whole_, other.whole_);
        std::swap(limit_, other.limit_);
    }

    std::vector<Slot> slots_;
    std::vector<Slot> kept_;  // a sweep's survivors, kept for the next sweep
    std::size_t mask_ = 0;
    std::size_t size_ = 0;
    std::size_t whole_ = 0;
    std::size_t limit_ = 0;
};
}  // namespace detail

// Per-thread memo of piece encodings. The cache remembers which loaded
// encoder filled it and empties itself when handed to another one, so a list
// computed by one model is never returned for another.
class PieceCache {
public:
    void reserve(std::size_t entries) { table_.reserve(entries); }
    // Holds at most entries pieces from now on, whole tokens included,
    // keeping the ones in use when it must drop some; 0: no bound (the
    // owner empties it when it sees fit).
    void set_limit(std::size_t entries) { table_.set_limit(entries); }
    // Pieces held that the model computed; BPE pieces that are one whole
    // token are held besides them, at most one entry per token, and not
    // counted here.
    std::size_t size() const { return table_.size() - table_.whole(); }
    bool empty() const { return table_.size() == 0; }
    void clear() { table_.clear(); }
    // Pieces answered without computing them so far: from the cache or, for
    // BPE, from the encoder's table of whole tokens (tests and statistics).
    std::size_t hits() const { return hits_; }

private:
    friend class TokenizerEncoder;
    detail::PieceTable table_;
    std::uint64_t owner_ = 0;
    std::size_t hits_ = 0;
    detail::EncodeScratch scratch_;
};

}  // namespace skeinwork::tokenize
