// Building the trie of made symbols and the search over it; the reasoning is
// in bpe_matcher.hpp.
#include "tokenizer/bpe_matcher.hpp"

#include <algorithm>
#include <atomic>
#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <tsl/robin_map.h>

namespace skeinwork::tokenize::detail {
namespace {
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
        const std::uint32_t r = (x | y) < 256 || may_merge(x, y) ? table.rank(x, y) : MergeTable::kNoRank;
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
    // Every pair the merge table holds goes into the filter (ten bits a
    // merge: about one pair in fifty that never merges passes); the walk
    // below needs it already.
    pair_filter_.build(merges.size(), 10, [&](auto add) {
        for (const Merge& m : merges) add(filter_hash(m.left, m.right));
    });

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

    // The trie, first as a list of edges, then flattened in depth-first order.
    // A head holds a symbol plus one above kCountBits.
    if (symbol_count >= (std::size_t{1} << (32 - kCountBits)) - 1) return false;
    struct Link {
        std::uint32_t parent;
        std::uint32_t byte;
        std::uint32_t child;
    };
    std::vector<Link> links;
    std::vector<std::uint32_t> token_at(1, kNone);  // node -> made symbol ending there
    {
        tsl::robin_map<std::uint64_t, std::uint32_t, IntHash> edges;
        edges.reserve(symbol_count * 2);
        for (std::uint32_t s = 0; s < symbol_count; ++s) {
            if (!made(s)) continue;
            std::uint32_t node = 0;
            for (const char ch : bytes[s]) {
                const auto b = static_cast<unsigned char>(ch);
                const std::uint64_t key = std::uint64_t{node} << 8 | b;
                auto it = edges.find(key);
                if (it == edges.end()) {
                    if (token_at.size() >= kNone) return false;
                    const auto next = static_cast<std::uint32_t>(token_at.size());
                    token_at.push_back(kNone);
                    links.push_back(Link{node, b, next});
                    it = edges.emplace(key, next).first;
                }
                node = it->second;
            }
            token_at[node] = s;
        }
    }
    std::sort(links.begin(), links.end(),
              [](const Link& a, const Link& b) { return a.parent != b.parent ? a.parent < b.parent : a.byte < b.byte; });
    // Children of node t: links[first[t], first[t + 1]).
    std::vector<std::uint32_t> first(token_at.size() + 1, 0);
    for (const Link& l : links) ++first[l.parent + 1];
    for (std::size_t t = 1; t < first.size(); ++t) first[t] += first[t - 1];
    const auto label_words = [](std::uint32_t count) -> std::uint32_t {
        return count == 0 ? 0 : count <= 4 ? 1 : (count + 15) / 16 * 4;
    };
    // Preorder: a record, then its children's subtrees in byte order.
    std::vector<std::uint32_t> at(token_at.size(), 0);
    std::size_t size = 1;  // word 0 stands for no node
    std::vector<std::uint32_t> stack;
    for (std::uint32_t k = first[1]; k-- > first[0];) stack.push_back(links[k].child);
    while (!stack.empty()) {
        const std::uint32_t t = stack.back();
        stack.pop_back();
        const std::uint32_t count = first[t + 1] - first[t];
        at[t] = static_cast<std::uint32_t>(size);
        size += 1 + label_words(count) + (count == 0 ? 0 : count - 1);
        if (size >= (std::size_t{1} << 32) - 16) return false;
        for (std::uint32_t k = first[t + 1]; k-- > first[t];) stack.push_back(links[k].child);
    }
    // Slack after the last record: the search reads a whole word or block of labels.
    trie_.assign(size + 4, 0);
    for (std::uint32_t t = 1; t < token_at.size(); ++t) {
        const std::uint32_t count = first[t + 1] - first[t];
        std::uint32_t* rec = trie_.data() + at[t];
        rec[0] = (token_at[t] + 1) << kCountBits | count;
        auto* labels = reinterpret_cast<unsigned char*>(rec + 1);
        std::uint32_t* offsets = rec + 1 + label_words(count);
        for (std::uint32_t k = 0; k < count; ++k) {
            const Link& l = links[first[t] + k];
            labels[k] = static_cast<unsigned char>(l.byte);
            if (k > 0) offsets[k - 1] = at[l.child];
        }
    }
    second_.assign(std::size_t{1} << 16, 0);
    for (std::uint32_t k = first[0]; k < first[1]; ++k) {
        const Link& l0 = links[k];
        root_[l0.byte] = at[l0.child];
        for (std::uint32_t j = first[l0.child]; j < first[l0.child + 1]; ++j) {
            second_[l0.byte << 8 | links[j].byte] = at[links[j].child];
        }
    }
    shorter_.assign(symbol_count, kNone);
    for (std::uint32_t s = 0; s < symbol_count; ++s) {
        if (!made(s)) continue;
        const auto* p = reinterpret_cast<const unsigned char*>(bytes[s].data());
        std::uint32_t node = root_[p[0]];
        for (std::size_t i = 1; i < bytes[s].size(); ++i) {
            const std::uint32_t head = trie_[node];
            if (token_of(head) != kNone) shorter_[s] = token_of(head);
            node = child(node, head, p[i]);
        }
    }
    build_id_ = g_builds.fetch_add(1, std::memory_order_relaxed) + 1;
    ready_ = true;
    return true;
}

std::uint32_t BpeMatcher::child(std::uint32_t node, std::uint32_t head, unsigned char byte) const {
    const std::uint32_t count = head & ((1u << kCountBits) - 1);
    const std::uint32_t* labels = trie_.data() + node + 1;
    std::uint32_t k;
    if (count <= 4) {
        // The first zero byte of the word xor the byte, found exactly by the
        // lowest bit of the classic test (its false bits lie above a true one).
        const std::uint32_t x = labels[0] ^ (byte * 0x01010101u);
        const std::uint32_t z = (x - 0x01010101u) & ~x & 0x80808080u;
        if (z == 0) return 0;
        k = static_cast<std::uint32_t>(std::countr_zero(z)) >> 3;
        if (k >= count) return 0;
        // The first child follows the head, the label word and count - 1 offsets.
        if (k == 0) return node + 1 + count;
        return labels[k];
    }
    const std::uint32_t words = (count + 15) / 16 * 4;
    const auto* bytes = reinterpret_cast<const unsigned char*>(labels);
#if defined(__SSE2__)
    const __m128i want = _mm_set1_epi8(static_cast<char>(byte));
    for (k = 0;; k += 16) {
        if (k >= count) return 0;
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + k));
        const auto mask = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, want)));
        if (mask != 0) {
            k += static_cast<std::uint32_t>(std::countr_zero(mask));
            break;
        }
    }
#else
    for (k = 0; k < count && bytes[k] != byte; ++k) {
    }
#endif
    if (k >= count) return 0;
    if (k == 0) return node + 1 + words + count - 1;
    return labels[words + k - 1];
}

bool BpeMatcher::fits(std::uint32_t a, std::uint32_t b, const MergeTable& table, MatchScratch& scratch) const {
    // Symbols are below 2^23 (the trie's heads hold them), so a word holds both and the verdict.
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
    if (token_of(trie_[node]) != kNone) {
        best = token_of(trie_[node]);
        length = 1;
    }
    if (n == 1) return best;
    // The fit check next reads the record of the token found last, most
    // often a miss: it is fetched while the walk goes on.
    node = second_[(std::size_t{p[0]} << 8) | p[1]];
    if (node == 0) return best;
    std::uint32_t head = trie_[node];
    if (token_of(head) != kNone) {
        best = token_of(head);
        length = 2;
        __builtin_prefetch(&info_[best]);
    }
    for (std::size_t i = 2; i < n; ++i) {
        node = child(node, head, p[i]);
        if (node == 0) break;
        head = trie_[node];
        if (token_of(head) != kNone) {
            best = token_of(head);
            length = i + 1;
            __builtin_prefetch(&info_[best]);
        }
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
