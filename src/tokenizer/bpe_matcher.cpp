// Building the trie of made symbols and the search over it; the reasoning is
// in bpe_matcher.hpp.
#include "tokenizer/bpe_matcher.hpp"

#include <atomic>

#include <tsl/robin_map.h>

namespace skeinwork::tokenize::detail {
namespace {
// Node numbers shifted by 8 must leave room for the byte in a 32-bit key.
constexpr std::size_t kMaxNodes = std::size_t{1} << 24;

std::uint64_t edge_hash(std::uint32_t key) { return mix64(key, 0x9E3779B97F4A7C15ull); }

std::atomic<std::uint64_t> g_builds{0};

// Entries of the verdict table, 16 KB a thread. On long unspaced pieces a
// quarter of the checks hit at this size and a third at 16384, but the
// larger table pushes the short pieces' merges out of the cache.
constexpr std::size_t kFitsSlots = 2048;

}  // namespace

// Looks for a merge across the boundary of x (left) and y (right) while the
// two grow out of their halves. Going back in time from the moment given by
// x_gone and y_gone (the ranks of the merges that will consume x and y; kNone
// while nothing does), each step undoes the later of the two merges that made
// x and y, so every pair that stands at the boundary at some moment is seen
// once. Such a pair merges when its rank comes before x is consumed and no
// later than y is: at an equal rank the round's left-to-right pass reaches
// the boundary only after x has gone into the pair on its left, but before y
// goes into the pair on its right.
bool BpeMatcher::crossing_merge(std::uint32_t x, std::uint32_t y, std::uint32_t x_gone, std::uint32_t y_gone,
                                const MergeTable& table) const {
    for (;;) {
        const std::uint32_t r = table.rank(x, y);
        if (r != MergeTable::kNoRank && r < x_gone && r <= y_gone) return true;
        const Info& ix = info_[x];
        const Info& iy = info_[y];
        const std::int64_t bx = born(ix);
        const std::int64_t by = born(iy);
        if (bx < 0 && by < 0) return false;
        if (bx >= by) {
            x_gone = ix.rank;
            x = ix.right;
        }
        if (by >= bx) {
            y_gone = iy.rank;
            y = iy.left;
        }
    }
}

bool BpeMatcher::build(std::size_t symbol_count, std::span<const std::pair<std::uint32_t, std::string>> units,
                       std::span<const Merge> merges, const MergeTable& table) {
    ready_ = false;
    info_.assign(symbol_count, Info{});
    std::vector<std::string> bytes(symbol_count);
    for (const auto& [symbol, text] : units) {
        if (symbol >= symbol_count || text.empty() || info_[symbol].length != 0) continue;
        info_[symbol].length = static_cast<std::uint32_t>(text.size());
        bytes[symbol] = text;
    }
    if (merges.size() >= kUnit) return false;
    // A merge makes its result when both halves are made and no merge across
    // their boundary gets in first. The halves' merges all come earlier, so
    // one pass in rank order settles every symbol.
    for (std::size_t k = 0; k < merges.size(); ++k) {
        const Merge& m = merges[k];
        if (m.merged == kNone || m.left >= symbol_count || m.right >= symbol_count || m.merged >= symbol_count) continue;
        if (!made(m.left) || !made(m.right)) continue;
        const Info& il = info_[m.left];
        const Info& ir = info_[m.right];
        const std::int64_t bl = born(il);
        const std::int64_t br = born(ir);
        if (bl >= 0 || br >= 0) {
            std::uint32_t x = m.left, y = m.right, x_gone = kNone, y_gone = kNone;
            if (bl >= br) {
                x_gone = il.rank;
                x = il.right;
            }
            if (br >= bl) {
                y_gone = ir.rank;
                y = ir.left;
            }
            if (crossing_merge(x, y, x_gone, y_gone, table)) continue;
        }
        const std::uint64_t length = std::uint64_t{il.length} + ir.length;
        // A symbol made twice, or a unit made by a merge, is beyond the argument.
        if (made(m.merged) || length >= kUnit) return false;
        info_[m.merged] = Info{static_cast<std::uint32_t>(k), m.left, m.right, static_cast<std::uint32_t>(length)};
        bytes[m.merged] = bytes[m.left] + bytes[m.right];
    }
    // A merge of two made symbols that comes before one of them was made
    // would act out of turn; such vocabularies keep the rounds.
    for (std::size_t k = 0; k < merges.size(); ++k) {
        const Merge& m = merges[k];
        if (m.merged == kNone || m.left >= symbol_count || m.right >= symbol_count) continue;
        if (!made(m.left) || !made(m.right)) continue;
        if (born(info_[m.left]) >= static_cast<std::int64_t>(k) || born(info_[m.right]) >= static_cast<std::int64_t>(k)) {
            return false;
        }
    }

    // The trie, first in a growable map, then flattened.
    tsl::robin_map<std::uint32_t, std::uint32_t, IntHash> edges;
    edges.reserve(symbol_count * 2);
    std::vector<std::uint32_t> token_at(1, kNone);  // node -> made symbol ending there
    std::uint32_t root_child[256] = {};
    for (std::uint32_t s = 0; s < symbol_count; ++s) {
        if (!made(s)) continue;
        std::uint32_t node = 0;
        for (const char ch : bytes[s]) {
            const auto b = static_cast<unsigned char>(ch);
            std::uint32_t next = 0;
            if (node == 0) {
                next = root_child[b];
            } else if (auto it = edges.find((node << 8) | b); it != edges.end()) {
                next = it->second;
            }
            if (next == 0) {
                if (token_at.size() >= kMaxNodes) return false;
                next = static_cast<std::uint32_t>(token_at.size());
                token_at.push_back(kNone);
                if (node == 0) root_child[b] = next;
                else edges.emplace((node << 8) | b, next);
            }
            node = next;
        }
        token_at[node] = s;
    }
    // Final numbering: the node of made symbol s is s + 1, the others follow.
    if (symbol_count + token_at.size() >= kMaxNodes) return false;
    std::vector<std::uint32_t> number(token_at.size(), 0);
    auto next_inner = static_cast<std::uint32_t>(symbol_count + 1);
    for (std::size_t t = 1; t < token_at.size(); ++t) number[t] = token_at[t] != kNone ? token_at[t] + 1 : next_inner++;
    symbol_count_ = static_cast<std::uint32_t>(symbol_count);
    for (unsigned b = 0; b < 256; ++b) root_[b] = number[root_child[b]];
    // Linear probing stays short at three quarters full, and the table
    // stays small enough to live in the core's cache beside the merges.
    std::size_t capacity = 16;
    while (capacity * 3 < edges.size() * 4) capacity *= 2;
    edges_.assign(capacity, Edge{});
    edge_mask_ = capacity - 1;
    for (const auto& [key, node] : edges) {
        const std::uint32_t final_key = (number[key >> 8] << 8) | (key & 0xFF);
        std::size_t i = edge_hash(final_key) & edge_mask_;
        while (edges_[i].key != 0) i = (i + 1) & edge_mask_;
        edges_[i] = Edge{final_key, number[node]};
    }
    second_.assign(std::size_t{1} << 16, 0);
    tsl::robin_map<std::uint32_t, std::uint32_t, IntHash> first_byte;  // node one byte deep -> that byte
    for (std::uint32_t b = 0; b < 256; ++b) {
        if (root_[b] != 0) first_byte.emplace(root_[b], b);
    }
    for (const Edge& e : edges_) {
        if (e.key == 0) continue;
        if (auto it = first_byte.find(e.key >> 8); it != first_byte.end()) second_[(it->second << 8) | (e.key & 0xFF)] = e.child;
    }
    shorter_.assign(symbol_count, kNone);
    for (std::uint32_t s = 0; s < symbol_count; ++s) {
        if (!made(s)) continue;
        const auto* p = reinterpret_cast<const unsigned char*>(bytes[s].data());
        std::uint32_t node = root_[p[0]];
        for (std::size_t i = 1; i < bytes[s].size(); ++i) {
            if (token_of(node) != kNone) shorter_[s] = token_of(node);
            node = step(node, p[i]);
        }
    }
    build_id_ = g_builds.fetch_add(1, std::memory_order_relaxed) + 1;
    ready_ = true;
    return true;
}

std::uint32_t BpeMatcher::step(std::uint32_t node, unsigned char byte) const {
    const std::uint32_t key = (node << 8) | byte;
    for (std::size_t i = edge_hash(key) & edge_mask_;; i = (i + 1) & edge_mask_) {
        const Edge& e = edges_[i];
        if (e.key == key) return e.child;
        if (e.key == 0) return 0;
    }
}

bool BpeMatcher::fits(std::uint32_t a, std::uint32_t b, const MergeTable& table, MatchScratch& scratch) const {
    // Symbols are below 2^24 (the trie's node limit), so a word holds both and the verdict.
    const std::uint64_t pair = (std::uint64_t{a} << 32) | (std::uint64_t{b} << 1);
    std::uint64_t& slot = scratch.fits[((a * 0x9E3779B1u) ^ b) & (kFitsSlots - 1)];
    if ((slot & ~std::uint64_t{1}) == pair) return (slot & 1) != 0;
    const bool ok = compatible(a, b, table);
    slot = pair | (ok ? 1 : 0);
    return ok;
}

std::uint32_t BpeMatcher::longest_match(const unsigned char* p, std::size_t n, std::size_t& length) const {
    std::uint32_t node = root_[p[0]];
    std::uint32_t best = kNone;
    if (node == 0) return best;
    if (token_of(node) != kNone) {
        best = token_of(node);
        length = 1;
    }
    if (n == 1) return best;
    node = second_[(std::size_t{p[0]} << 8) | p[1]];
    for (std::size_t i = 2; node != 0; ++i) {
        if (token_of(node) != kNone) {
            best = token_of(node);
            length = i;
        }
        if (i == n) break;
        node = step(node, p[i]);
    }
    return best;
}

bool BpeMatcher::encode(std::string_view piece, const MergeTable& table, MatchScratch& scratch,
                        std::vector<std::uint32_t>& symbols) const {
    const std::size_t n = piece.size();
    if (n == 0) return true;
    const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
    const std::size_t base = symbols.size();
    if (scratch.owner != build_id_) {
        scratch.fits.assign(kFitsSlots, ~std::uint64_t{0});
        scratch.owner = build_id_;
    }
    auto& dead = scratch.dead;
    bool any_dead = false;
    std::size_t pos = 0;
    std::size_t length = 0;
    std::uint32_t candidate = longest_match(p, n, length);
    for (;;) {
        while (candidate != kNone) {
            const std::size_t end = pos + length;
            if ((!any_dead || ((dead[end >> 6] >> (end & 63)) & 1) == 0) &&
                (symbols.size() == base || fits(symbols.back(), candidate, table, scratch))) {
                break;
            }
            candidate = shorter_[candidate];
            if (candidate != kNone) length = info_[candidate].length;
        }
        if (candidate != kNone) {
            symbols.push_back(candidate);
            pos += length;
            if (pos == n) return true;
            candidate = longest_match(p + pos, n - pos, length);
            continue;
        }
        // Nothing fits after the tokens so far: no token ends here.
        if (symbols.size() == base) return false;
        if (!any_dead) {
            dead.assign((n >> 6) + 1, 0);
            any_dead = true;
        }
        dead[pos >> 6] |= std::uint64_t{1} << (pos & 63);
        const std::uint32_t last = symbols.back();
        symbols.pop_back();
        pos -= info_[last].length;
        candidate = shorter_[last];
        if (candidate != kNone) length = info_[candidate].length;
    }
}

}  // namespace skeinwork::tokenize::detail
