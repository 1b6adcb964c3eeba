// BPE encoding of a piece in time linear in its length: the tokens of the
// merge-rank rule, found by longest match over a trie of the token bytes.
//
// Why it works. Call a symbol "made" when the merge rounds applied to its own
// bytes end in that one symbol. The rounds then treat every stretch that ends
// as one token independently of its neighbours, so the encoding of a text is
// the only split of it into made symbols in which each neighbouring pair is
// compatible: the rounds applied to the pair's bytes end in the same two
// symbols. Whether a pair is compatible follows from the two symbols' merge
// trees alone (see compatible()), so a left-to-right search that tries the
// longest made symbol first and steps back when a pair does not fit finds the
// encoding; a position the search had to step back over can never end a
// token, so no position is tried twice and the work stays linear.
//
// The argument needs every merge of made symbols to come after the merges
// that made them. build() checks this and refuses vocabularies where it does
// not hold; the encoder keeps the merge rounds for those.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tokenizer/bit_filter.hpp"
#include "tokenizer/merge_table.hpp"

namespace skeinwork::tokenize::detail {

// The per-thread state of one search, reused from piece to piece.
struct MatchScratch {
    std::vector<std::uint64_t> dead;  // positions that can end no token, one bit each
    // Verdicts of the fit check by pair of symbols, direct-mapped: a text
    // meets the same neighbouring tokens again and again, and the walk of
    // their merge trees costs several dependent lookups. Each word holds
    // left << 32 | right << 1 | fits; all ones is empty. Valid for the
    // matcher whose build numbered owner only.
    std::vector<std::uint64_t> fits;
    std::uint64_t owner = 0;
};

class BpeMatcher {
public:
    static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

    struct Merge {
        std::uint32_t left;
        std::uint32_t right;
        std::uint32_t merged;
    };
    // symbol_count: symbols are numbered below it. units: the symbols a piece
    // is first cut into, with their bytes (a byte in byte-level mode, a code
    // point otherwise). merges: the effective merges in rank order (the rank
    // of merges[k] is k's position in the document; merges that never apply,
    // such as repeated pairs, are given with kNone as merged). Returns false,
    // leaving the matcher unusable, when the vocabulary does not qualify.
    bool build(std::size_t symbol_count, std::span<const std::pair<std::uint32_t, std::string>> units,
               std::span<const Merge> merges, const MergeTable& table);
    bool ready() const { return ready_; }

    // Appends to symbols the encoding of piece. Returns false when no split
    // exists (a code point that is no unit); symbols is then left as it was.
    bool encode(std::string_view piece, const MergeTable& table, MatchScratch& scratch,
                std::vector<std::uint32_t>& symbols) const;

    // Whether the rounds applied to the bytes of a followed by b end in [a, b]
    // (both made symbols). Exposed for tests.
    bool compatible(std::uint32_t a, std::uint32_t b, const MergeTable& table) const {
        return !crossing_merge(a, b, kNone, kNone, table);
    }
    bool made(std::uint32_t symbol) const { return symbol < info_.size() && info_[symbol].length != 0; }

private:
    // A made symbol: the rank of the merge that made it (kUnit for units),
    // its two halves, and its length in bytes (0: not made).
    static constexpr std::uint32_t kUnit = 0xFFFFFFFFu;
    struct Info {
        std::uint32_t rank = kUnit;
        std::uint32_t left = kNone;
        std::uint32_t right = kNone;
        std::uint32_t length = 0;
    };
    // Creation time for the walk below: units come first.
    static std::int64_t born(const Info& i) { return i.rank == kUnit ? -1 : static_cast<std::int64_t>(i.rank); }

    bool crossing_merge(std::uint32_t x, std::uint32_t y, std::uint32_t x_gone, std::uint32_t y_gone,
                        const MergeTable& table) const;
    // The longest made symbol that starts p, or kNone; its length in length.
    std::uint32_t longest_match(const unsigned char* p, std::size_t n, std::size_t& length) const;
    // False when no merge of a and b exists; true when one may. A filter of
    // a few bits per merge, small enough to stay in the core's cache, spares
    // most lookups of pairs that never merge a miss in the merge table.
    bool may_merge(std::uint32_t a, std::uint32_t b) const { return pair_filter_.may_hold(filter_hash(a, b)); }
    static std::uint64_t filter_hash(std::uint32_t a, std::uint32_t b) { return mix64(pair_key(a, b), 0xD6E8FEB86659FD93ull); }
    // compatible(), remembered in scratch.
    bool fits(std::uint32_t a, std::uint32_t b, const MergeTable& table, MatchScratch& scratch) const;

    std::vector<Info> info_;
    std::vector<std::uint32_t> shorter_;  // symbol -> longest made symbol that is a proper prefix of its bytes

    // Trie of the made symbols' bytes, flattened in depth-first order into
    // one array of words: a walk along a long token reads neighbouring words
    // instead of one scattered table slot per byte. A node's record is its
    // head (the made symbol ending there plus one, or 0, above kCountBits;
    // the number of children below), its children's bytes in ascending order
    // (one word for up to four, else padded to 16 bytes), then where each
    // child's record starts, except the first child's, which follows the
    // record itself. Nodes are known by where their record starts; 0 is none.
    static constexpr int kCountBits = 9;
    std::uint32_t child(std::uint32_t node, std::uint32_t head, unsigned char byte) const;
    static std::uint32_t token_of(std::uint32_t head) { return (head >> kCountBits) - 1; }
    std::uint32_t root_[256] = {};
    // The node after a piece's first two bytes, by those bytes (0: none): a
    // 256 KB table whose hot rows (a script's lead bytes) stay in the cache,
    // saving each match the first step in the trie.
    std::vector<std::uint32_t> second_;
    std::vector<std::uint32_t> trie_;
    BitFilter<3> pair_filter_;
    std::uint64_t build_id_ = 0;  // tells one build's verdicts in a scratch from another's
    bool ready_ = false;
};

}  // namespace skeinwork::tokenize::detail
