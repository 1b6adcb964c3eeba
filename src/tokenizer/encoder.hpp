// The loaded tokenizer: vocabulary queries, encoding text to ids through a
// caller-owned piece cache, and decoding ids back to text.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "text/byte_level.hpp"
#include "tokenizer/bpe_matcher.hpp"
#include "tokenizer/merge_table.hpp"
#include "tokenizer/string_hash.hpp"
#include "tokenizer/tokenizer_json.hpp"

namespace skeinwork::tokenize {

struct UnigramEntry {
    std::string piece;
    std::vector<std::string> chars;  // code points of piece, never empty
    double score = 0;
    std::uint32_t id = 0;
};

class TokenizerEncoder;

namespace detail {
// Scratch of the BPE merge loop on long pieces, kept per cache so the shared
// encoder stays read-only.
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
    std::vector<std::uint32_t> symbols;    // short-piece merge rounds
    std::vector<MergeInfo> pair_merges;    // the merge of each adjacent pair (rank all ones: none)
    std::vector<std::uint32_t> origin;     // where each symbol of a round came from
    std::vector<unsigned char> merged;     // whether a round made it
    std::vector<BpeNode> nodes;            // long-piece merge loop
    std::vector<BpeCandidate> heap;
    std::vector<std::int32_t> batch;
    std::vector<std::uint32_t> offsets;    // byte offset of every code point
    std::vector<double> best;              // Unigram lattice
    std::vector<std::int32_t> prev;
    std::vector<std::int32_t> entry_at;
    std::vector<std::uint32_t> result;     // uncached results
    MatchScratch match;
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
        if (size_ == 0) return false;
        const auto tag = static_cast<std::uint32_t>(key.hash >> 32);
        for (std::size_t i = key.hash & mask_;; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (!s.used) return false;
            if (s.tag == tag && s.holds(key)) {
                ids = s.ids();
                return true;
            }
        }
    }
    std::span<const std::uint32_t> insert(const PieceKey& key, std::span<const std::uint32_t> ids) {
        if ((size_ + 1) * 2 > slots_.size()) grow(slots_.empty() ? 16 : slots_.size() * 2);
        Slot& s = free_slot(key.hash);
        s.used = 1;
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
    // Drops every entry; the slot array is kept for the next fill.
    void clear() {
        if (size_ == 0) return;
        release_all();
        std::fill(slots_.begin(), slots_.end(), Slot{});
        size_ = 0;
    }
    std::size_t size() const { return size_; }

private:
    static constexpr std::uint8_t kLongKey = 0xFF;
    static constexpr std::uint16_t kHeapIds = 0xFFFF;

    // Trivially copyable: growing the table moves slots (and what they own)
    // by copying them; only release() frees what a slot points to.
    struct alignas(32) Slot {
        std::uint64_t a = 0;  // short key: its first word; long key: the address of its bytes
        std::uint64_t b = 0;  // short key: its second word; long key: its length
        std::uint32_t tag = 0;  // upper half of the key's hash
        std::uint8_t used = 0;
        std::uint8_t key_length = 0;  // up to kShortKey, or kLongKey
        std::uint16_t id_count = 0;   // up to 2 inline, or kHeapIds
        std::uint32_t inline_ids[2] = {};  // the ids, or the address of a block: count, then the ids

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

    Slot& free_slot(std::uint64_t hash) {
        std::size_t i = hash & mask_;
        while (slots_[i].used) i = (i + 1) & mask_;
        return slots_[i];
    }
    void grow(std::size_t capacity) {
        std::vector<Slot> old(capacity);
        old.swap(slots_);
        mask_ = capacity - 1;
        for (const Slot& s : old) {
            if (s.used) free_slot(s.hash()) = s;
        }
    }
    void release_all() {
        if (size_ == 0) return;
        for (Slot& s : slots_) {
            if (s.used) s.release();
        }
    }
    void swap(PieceTable& other) noexcept {
        slots_.swap(other.slots_);
        std::swap(mask_, other.mask_);
        std::swap(size_, other.size_);
    }

    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    std::size_t size_ = 0;
};
}  // namespace detail

// Per-thread memo of piece encodings. The cache remembers which loaded
// encoder filled it and empties itself when handed to another one, so a list
// computed by one model is never returned for another.
class PieceCache {
public:
    void reserve(std::size_t entries) { table_.reserve(entries); }
    std::size_t size() const { return table_.size(); }
    bool empty() const { return table_.size() == 0; }
    void clear() { table_.clear(); }
    // Pieces answered from the cache so far (tests and statistics).
    std::size_t hits() const { return hits_; }

private:
    friend class TokenizerEncoder;
    detail::PieceTable table_;
    std::uint64_t owner_ = 0;
    std::size_t hits_ = 0;
    detail::EncodeScratch scratch_;
};

class TokenizerEncoder {
public:
    TokenizerEncoder();

    // Builds the encoder from the file at path. On failure sets error and
    // leaves the encoder as it was.
    [[nodiscard]] bool load(const std::string& path, std::string& error);

    std::string model_name() const;
    std::size_t vocab_size() const { return vocab.size(); }
    bool token_to_id(std::string_view token, std::uint32_t& id) const;
    std::string id_to_token(std::uint32_t id) const;
    static std::uint64_t pair_key(std::uint32_t left, std::uint32_t right) {
        return (static_cast<std::uint64_t>(left) << 32) | right;
    }

    // Appends the ids of text to out. Safe to call from many threads at once,
    // each with its own cache.
    void encode_text_append(std::string_view text, PieceCache& cache, std::vector<std::uint32_t>& out) const;

    // One piece, as handed to the model (the byte-level form in byte-level
    // mode). The returned ids live in the cache until its next use.
    std::span<const std::uint32_t> encode_piece_bpe(std::string_view piece, PieceCache& cache) const;
    std::span<const std::uint32_t> encode_piece_wordpiece(std::string_view piece, PieceCache& cache) const;
    std::span<const std::uint32_t> encode_piece_unigram(std::string_view piece, PieceCache& cache) const;

    // Whether BPE pieces are encoded by the linear search (decided at load:
    // false when the merges do not qualify, and the merge rounds are used).
    bool bpe_linear() const { return matcher_.ready(); }

    static bool unigram_match(const std::vector<std::string>& piece_chars,
                              const std::vector<std::string>& text_chars, std::size_t pos);

    std::string decode(const std::vector<std::uint32_t>& ids, bool skip_special_tokens,
                       bool clean_up_tokenization_spaces) const;
    std::vector<std::string> decode_batch(const std::vector<std::vector<std::uint32_t>>& batch,
                                          bool skip_special_tokens, bool clean_up_tokenization_spaces) const;
    std::string byte_level_decode(std::string_view text) const;
    static std::string clean_up_tokenization(std::string_view text);

    // Loaded state. Read-only once load has returned.
    VocabMap vocab;
    ModelKind model_kind = ModelKind::BPE;
    bool whitespace_pretokenizer = false;
    std::string continuing_subword_prefix = "##";
    std::string unk_token;
    bool has_unk = false;
    std::uint32_t unk_id = 0;
    std::vector<std::string> symbol_texts;
    detail::StringMap<std::uint32_t> symbol_ids;
    tsl::robin_map<std::uint64_t, MergeInfo, detail::IntHash> merge_ranks;
    std::vector<UnigramEntry> unigram_entries;
    detail::StringMap<std::vector<std::uint32_t>> unigram_index;
    ByteToStringTable byte_to_unicode;
    std::vector<std::string> tokens_by_id;
    tsl::robin_set<std::uint32_t, detail::IntHash> special_ids;
    tsl::robin_map<std::uint32_t, std::uint8_t, detail::IntHash> unicode_to_byte;

    // Only used while loading.
    std::uint32_t ensure_symbol(std::string_view text);

private:
    static constexpr std::uint32_t kNoId = 0xFFFFFFFFu;
    static constexpr std::int32_t kNoNode = -1;

    detail::MergeTable merge_table_;
    detail::BpeMatcher matcher_;

    void prepare_bpe(const TokenizerData& data);
    void prepare_unigram(const TokenizerData& data);
    void prepare_lookups();

    // Cache plumbing: claims the cache for this encoder, emptying it when
    // another encoder filled it.
    void claim(PieceCache& cache) const;

    // Model algorithms on an uncached piece; results go to scratch.result.
    void bpe_symbols_to_ids(const std::vector<std::uint32_t>& symbols, std::vector<std::uint32_t>& out) const;
    void bpe_merge(std::vector<std::uint32_t>& symbols, detail::EncodeScratch& scratch) const;
    void bpe_from_raw_bytes(std::string_view raw, detail::EncodeScratch& scratch) const;
    bool bpe_from_text(std::string_view piece, detail::EncodeScratch& scratch) const;
    void wordpiece_compute(std::string_view piece, detail::EncodeScratch& scratch) const;
    void unigram_compute(std::string_view piece, detail::EncodeScratch& scratch) const;
    // A WordPiece or Unigram piece: through the cache when kind is the
    // encoder's own model, else computed by compute without it.
    using ComputeFn = void (TokenizerEncoder::*)(std::string_view, detail::EncodeScratch&) const;
    std::span<const std::uint32_t> encode_piece_of(ModelKind kind, ComputeFn compute, std::string_view piece,
                                                   PieceCache& cache) const;
    // The piece as encode_text_append hands it to this encoder's model, through the cache.
    // The piece's ids from the cache (inlined into the loops), else computed
    // by the model and cached (out of line).
    std::span<const std::uint32_t> model_piece(const detail::PieceKey& key, PieceCache& cache) const {
        std::span<const std::uint32_t> ids;
        if (cache.table_.find(key, ids)) {
            ++cache.hits_;
            return ids;
        }
        return compute_piece(key, cache);
    }
    [[gnu::noinline]] std::span<const std::uint32_t> compute_piece(const detail::PieceKey& key, PieceCache& cache) const;

public:
    // Internals exposed for the equivalence tests of the two merge loops.
    void bpe_merge_rounds(std::vector<std::uint32_t>& symbols, detail::EncodeScratch& scratch) const;
    void bpe_merge_heap(std::vector<std::uint32_t>& symbols, detail::EncodeScratch& scratch) const;

private:
    // Derived at load: symbol id -> vocabulary id (kNoId when the text is not a token).
    std::vector<std::uint32_t> symbol_vocab_ids_;
    // Unigram lattice trie over the re-encoded pieces: transitions keyed by
    // (node << 8 | byte), and for every node the best entry ending there.
    tsl::robin_map<std::uint64_t, std::uint32_t, detail::IntHash> unigram_trie_;
    std::vector<std::int32_t> unigram_terminal_;
    // Longest vocabulary token in bytes: bounds the WordPiece candidate search.
    std::size_t max_token_bytes_ = 0;
    // Token text as decoding emits it (marker dropped, byte-level undone).
    std::vector<std::string> decoded_by_id_;
    std::uint64_t generation_ = 0;
};

// Whole file in binary mode; empty when it cannot be opened.
std::string read_file_all(const std::string& path);

}  // namespace skeinwork::tokenize
