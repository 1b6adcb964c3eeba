// Encoding text to ids: cutting into pieces, the BPE, WordPiece and Unigram
// algorithms, and the per-thread piece cache in front of them.
#include <algorithm>

#include "text/pretokenize.hpp"
#include "text/scan.hpp"
#include "text/utf8.hpp"
#include "tokenizer/encoder.hpp"

namespace skeinwork::tokenize {
namespace {

// Pieces up to this many symbols use plain merge rounds; longer ones the heap.
constexpr std::size_t kHeapThreshold = 48;
constexpr std::uint32_t kDeadSymbol = 0xFFFFFFFFu;
constexpr double kUnreached = -1e100;
constexpr double kReachLimit = -5e99;

// Code-point boundaries of a well-formed (re-encoded) text: offsets[k] is the
// byte offset of code point k, offsets.back() the length.
void codepoint_offsets(std::string_view text, std::vector<std::uint32_t>& offsets) {
    offsets.clear();
    std::size_t pos = 0;
    std::uint32_t cp = 0;
    offsets.push_back(0);
    while (next_codepoint(text, pos, cp)) offsets.push_back(static_cast<std::uint32_t>(pos));
}

// The text as the splitting functions would re-encode it; a view of the input
// when that changes nothing.
std::string_view reencoded(std::string_view piece, std::string& buffer) {
    std::size_t pos = 0;
    std::uint32_t cp = 0;
    while (pos < piece.size()) {
        const std::size_t start = pos;
        next_codepoint(piece, pos, cp);
        if (!reencodes_identically(piece, start, pos, cp)) {
            reencode_utf8(piece, buffer);
            return buffer;
        }
    }
    return piece;
}

// Orders the merge heap so the lowest rank, then the leftmost position, is on top.
struct HeapAfter {
    bool operator()(const detail::BpeCandidate& a, const detail::BpeCandidate& b) const {
        return a.rank != b.rank ? a.rank > b.rank : a.pos > b.pos;
    }
};
constexpr HeapAfter heap_after{};

}  // namespace

void TokenizerEncoder::claim(PieceCache& cache) const {
    if (cache.owner_ != generation_) {
        cache.table_.clear();
        cache.owner_ = generation_;
    }
}

void TokenizerEncoder::encode_text_append(std::string_view text, PieceCache& cache,
                                          std::vector<std::uint32_t>& out) const {
    if (text.empty() || vocab.empty()) return;
    claim(cache);
    auto& scratch = cache.scratch_;
    auto append = [&](std::span<const std::uint32_t> ids) {
        if (ids.size() == 1) out.push_back(ids[0]);
        else out.insert(out.end(), ids.begin(), ids.end());
    };
    // Well-formed pieces are views into text, so each waits a few pieces in
    // a ring while its cache slot, prefetched on arrival, comes in from memory.
    constexpr std::size_t kDepth = 4;
    detail::PieceKey ring[kDepth];
    std::size_t head = 0;
    std::size_t count = 0;
    auto flush = [&] {
        const std::size_t start = count == kDepth ? head : 0;
        for (std::size_t k = 0; k < count; ++k) append(model_piece(ring[(start + k) % kDepth], cache));
        head = count = 0;
    };
    // Byte-level BPE encodes raw bytes, so decoding gives back any input
    // exactly; the other models see malformed UTF-8 re-encoded, as in training.
    const bool raw_bytes = !whitespace_pretokenizer && model_kind == ModelKind::BPE;
    auto visit = [&](std::string_view piece, bool clean) {
        if (!clean && !raw_bytes) {
            flush();
            reencode_utf8(piece, scratch.pretoken);
            append(model_piece(detail::make_piece_key(scratch.pretoken), cache));
            return;
        }
        // Pieces starting 16 bytes or more before the text's end are read as
        // whole words.
        const bool readable = static_cast<std::size_t>(piece.data() - text.data()) + text_hash::kShortKey <= text.size();
        const detail::PieceKey key = detail::make_piece_key(piece, readable);
        cache.table_.prefetch(key.hash);
        if (count == kDepth) append(model_piece(ring[head], cache));
        else ++count;
        ring[head] = key;
        head = (head + 1) % kDepth;
    };
    if (whitespace_pretokenizer) for_each_whitespace_span(text, visit);
    else for_each_pretoken_span(text, visit);
    flush();
}

std::span<const std::uint32_t> TokenizerEncoder::compute_piece(const detail::PieceKey& key, PieceCache& cache) const {
    auto& scratch = cache.scratch_;
    const std::string_view piece = key.text;
    switch (model_kind) {
        case ModelKind::WordPiece: wordpiece_compute(piece, scratch); break;
        case ModelKind::Unigram: unigram_compute(piece, scratch); break;
        default:
            if (whitespace_pretokenizer) bpe_from_text(piece, scratch);
            else bpe_from_raw_bytes(piece, scratch);
            break;
    }
    return cache.table_.insert(key, scratch.result);
}

// ---- BPE ----

void TokenizerEncoder::bpe_symbols_to_ids(const std::vector<std::uint32_t>& symbols,
                                          std::vector<std::uint32_t>& out) const {
    out.clear();
    for (const std::uint32_t s : symbols) {
        const std::uint32_t id = symbol_vocab_ids_[s];
        if (id != kNoId) out.push_back(id);
        else if (has_unk) out.push_back(unk_id);
    }
}

// Each round merges every non-overlapping occurrence of the lowest-ranked
// pair, left to right. The merge of every adjacent pair is looked up once and
// kept; after a round only the pairs touching a new symbol are looked up again.
void TokenizerEncoder::bpe_merge_rounds(std::vector<std::uint32_t>& symbols, detail::EncodeScratch& scratch) const {
    std::size_t n = symbols.size();
    if (n < 2 || merge_table_.empty()) return;
    // Merges are copied out of the table, so a round's search for the lowest
    // rank reads one small array and no table slots.
    constexpr MergeInfo kNone{0xFFFFFFFFu, 0};
    auto find_merge = [this, kNone](std::uint32_t left, std::uint32_t right) {
        const MergeInfo* m = merge_table_.find(pair_key(left, right));
        return m != nullptr ? *m : kNone;
    };
    auto& pairs = scratch.pair_merges;
    auto& origin = scratch.origin;
    auto& merged = scratch.merged;
    pairs.resize(n - 1);
    for (std::size_t j = 0; j + 1 < n; ++j) merge_table_.prefetch(pair_key(symbols[j], symbols[j + 1]));
    for (std::size_t j = 0; j + 1 < n; ++j) pairs[j] = find_merge(symbols[j], symbols[j + 1]);
    while (n >= 2) {
        std::size_t best = 0;
        for (std::size_t j = 1; j + 1 < n; ++j) {
            if (pairs[j].rank < pairs[best].rank) best = j;
        }
        if (pairs[best].rank == kNone.rank) break;
        // A rank names one pair, so an equal rank marks its occurrences.
        // Nothing left of the first occurrence changes: the round rewrites
        // the symbols from there, in place.
        const MergeInfo merge = pairs[best];
        origin.resize(n);
        merged.resize(n);
        std::size_t w = best;
        for (std::size_t j = best; j < n; ++w) {
            origin[w] = static_cast<std::uint32_t>(j);
            if (j + 1 < n && pairs[j].rank == merge.rank) {
                symbols[w] = merge.merged_symbol;
                merged[w] = 1;
                j += 2;
            } else {
                symbols[w] = symbols[j];
                merged[w] = 0;
                j += 1;
            }
        }
        // Two old neighbours keep their pair's merge; pairs with a new symbol
        // are looked up. The pair ending at the first new symbol is one of
        // them. Reading pairs[origin[k]] is safe in place: origin[k] >= k.
        const std::size_t from = best > 0 ? best - 1 : 0;
        for (std::size_t k = from; k + 1 < w; ++k) {
            if (k < best || merged[k] || merged[k + 1]) merge_table_.prefetch(pair_key(symbols[k], symbols[k + 1]));
        }
        for (std::size_t k = from; k + 1 < w; ++k) {
            pairs[k] = k < best || merged[k] || merged[k + 1] ? find_merge(symbols[k], symbols[k + 1]) : pairs[origin[k]];
        }
        pairs.resize(w > 0 ? w - 1 : 0);
        n = w;
    }
    symbols.resize(n);
}

// Same result as the rounds: each round merges every non-overlapping
// occurrence of the lowest-ranked pair, left to right. A rank names exactly
// one pair, so popping all candidates of the lowest rank (they come out in
// position order) and merging the still-valid ones left to right is one
// round; pairs created by the round are queued only after it.
void TokenizerEncoder::bpe_merge_heap(std::vector<std::uint32_t>& symbols, detail::EncodeScratch& scratch) const {
    const std::size_t n = symbols.size();
    if (n < 2 || merge_table_.empty()) return;
    auto& nodes = scratch.nodes;
    auto& heap = scratch.heap;
    auto& batch = scratch.batch;
    nodes.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        nodes[i] = {symbols[i], static_cast<std::int32_t>(i) - 1,
                    i + 1 < n ? static_cast<std::int32_t>(i + 1) : kNoNode};
    }
    heap.clear();
    auto push_pair = [&](std::int32_t pos) {
        if (pos < 0) return;
        const std::int32_t nx = nodes[static_cast<std::size_t>(pos)].next;
        if (nx < 0) return;
        const std::uint32_t l = nodes[static_cast<std::size_t>(pos)].symbol;
        const std::uint32_t r = nodes[static_cast<std::size_t>(nx)].symbol;
        const MergeInfo* merge = merge_table_.find(pair_key(l, r));
        if (merge == nullptr) return;
        heap.push_back({merge->rank, pos, l, r});
        std::push_heap(heap.begin(), heap.end(), heap_after);
    };
    for (std::size_t i = 0; i + 1 < n; ++i) push_pair(static_cast<std::int32_t>(i));

    auto valid = [&](std::int32_t pos, std::uint32_t l, std::uint32_t r) {
        const auto& node = nodes[static_cast<std::size_t>(pos)];
        return node.symbol == l && node.next >= 0 && nodes[static_cast<std::size_t>(node.next)].symbol == r;
    };
    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), heap_after);
        const detail::BpeCandidate top = heap.back();
        heap.pop_back();
        if (!valid(top.pos, top.left, top.right)) continue;
        batch.clear();
        batch.push_back(top.pos);
        while (!heap.empty() && heap.front().rank == top.rank) {
            std::pop_heap(heap.begin(), heap.end(), heap_after);
            batch.push_back(heap.back().pos);
            heap.pop_back();
        }
        const std::uint32_t merged = merge_table_.find(pair_key(top.left, top.right))->merged_symbol;
        std::size_t kept = 0;
        for (const std::int32_t pos : batch) {
            if (!valid(pos, top.left, top.right)) continue;
            auto& node = nodes[static_cast<std::size_t>(pos)];
            auto& gone = nodes[static_cast<std::size_t>(node.next)];
            node.symbol = merged;
            node.next = gone.next;
            if (gone.next >= 0) nodes[static_cast<std::size_t>(gone.next)].prev = pos;
            gone.symbol = kDeadSymbol;
            batch[kept++] = pos;
        }
        batch.resize(kept);
        for (const std::int32_t pos : batch) {
            push_pair(nodes[static_cast<std::size_t>(pos)].prev);
            push_pair(pos);
        }
    }
    symbols.clear();
    for (std::int32_t pos = 0; pos >= 0; pos = nodes[static_cast<std::size_t>(pos)].next) {
        symbols.push_back(nodes[static_cast<std::size_t>(pos)].symbol);
    }
}

void TokenizerEncoder::bpe_merge(std::vector<std::uint32_t>& symbols, detail::EncodeScratch& scratch) const {
    if (symbols.size() <= kHeapThreshold) bpe_merge_rounds(symbols, scratch);
    else bpe_merge_heap(symbols, scratch);
}

void TokenizerEncoder::bpe_from_raw_bytes(std::string_view raw, detail::EncodeScratch& scratch) const {
    auto& symbols = scratch.symbols;
    symbols.clear();
    if (matcher_.ready() && matcher_.encode(raw, merge_table_, scratch.match, symbols)) {
        bpe_symbols_to_ids(symbols, scratch.result);
        return;
    }
    for (const char ch : raw) symbols.push_back(static_cast<unsigned char>(ch));
    bpe_merge(symbols, scratch);
    bpe_symbols_to_ids(symbols, scratch.result);
}

bool TokenizerEncoder::bpe_from_text(std::string_view piece, detail::EncodeScratch& scratch) const {
    auto& symbols = scratch.symbols;
    symbols.clear();
    scratch.result.clear();
    // The matcher works on the raw bytes behind byte-level symbols, so here it
    // serves whitespace mode only; no split means a character it cannot spell.
    if (whitespace_pretokenizer && matcher_.ready()) {
        if (!matcher_.encode(piece, merge_table_, scratch.match, symbols)) return false;
        bpe_symbols_to_ids(symbols, scratch.result);
        return true;
    }
    std::size_t pos = 0;
    std::uint32_t cp = 0;
    while (pos < piece.size()) {
        const std::size_t start = pos;
        next_codepoint(piece, pos, cp);
        auto it = symbol_ids.find(piece.substr(start, pos - start));
        // One character the model cannot spell makes the whole piece empty.
        if (it == symbol_ids.end()) return false;
        symbols.push_back(it->second);
    }
    bpe_merge(symbols, scratch);
    bpe_symbols_to_ids(symbols, scratch.result);
    return true;
}

std::span<const std::uint32_t> TokenizerEncoder::encode_piece_bpe(std::string_view piece, PieceCache& cache) const {
    auto& scratch = cache.scratch_;
    if (vocab.empty() || model_kind != ModelKind::BPE) {
        scratch.result.clear();
        return scratch.result;
    }
    claim(cache);
    if (!whitespace_pretokenizer) {
        // The cache holds byte-level pieces under their raw bytes; map the
        // alphabet back when every character belongs to it.
        auto& raw = scratch.text2;
        raw.clear();
        std::size_t pos = 0;
        std::uint32_t cp = 0;
        bool all_bytes = true;
        while (pos < piece.size()) {
            const std::size_t start = pos;
            next_codepoint(piece, pos, cp);
            auto it = unicode_to_byte.find(cp);
            if (it == unicode_to_byte.end() || byte_to_unicode[it->second] != piece.substr(start, pos - start)) {
                all_bytes = false;
                break;
            }
            raw.push_back(static_cast<char>(it->second));
        }
        if (all_bytes) return model_piece(detail::make_piece_key(raw), cache);
        // Text no pre-token can produce: computed, not cached.
        bpe_from_text(piece, scratch);
        return scratch.result;
    }
    return model_piece(detail::make_piece_key(piece), cache);
}

// ---- WordPiece ----

void TokenizerEncoder::wordpiece_compute(std::string_view raw_piece, detail::EncodeScratch& scratch) const {
    auto& result = scratch.result;
    result.clear();
    const std::string_view piece = reencoded(raw_piece, scratch.text);
    auto& offsets = scratch.offsets;
    codepoint_offsets(piece, offsets);
    const std::size_t n = offsets.size() - 1;
    std::size_t start = 0;
    while (start < n) {
        const std::size_t prefix_len = start > 0 ? continuing_subword_prefix.size() : 0;
        bool matched = false;
        if (prefix_len <= max_token_bytes_) {
            // No token is longer than max_token_bytes_, so longer candidates are skipped.
            const std::size_t limit = offsets[start] + (max_token_bytes_ - prefix_len);
            std::size_t end = static_cast<std::size_t>(
                std::upper_bound(offsets.begin() + static_cast<std::ptrdiff_t>(start) + 1, offsets.end(), limit) -
                offsets.begin());
            for (--end; end > start; --end) {
                const std::string_view body = piece.substr(offsets[start], offsets[end] - offsets[start]);
                VocabMap::const_iterator it;
                if (start == 0) {
                    it = vocab.find(body);
                } else {
                    scratch.candidate.assign(continuing_subword_prefix).append(body);
                    it = vocab.find(std::string_view(scratch.candidate));
                }
                if (it != vocab.end()) {
                    result.push_back(it->second);
                    start = end;
                    matched = true;
                    break;
                }
            }
        }
        if (!matched) {
            if (has_unk) result.assign(1, unk_id);
            break;
        }
    }
}

std::span<const std::uint32_t> TokenizerEncoder::encode_piece_wordpiece(std::string_view piece,
                                                                       PieceCache& cache) const {
    return encode_piece_of(ModelKind::WordPiece, &TokenizerEncoder::wordpiece_compute, piece, cache);
}

// ---- Unigram ----

bool TokenizerEncoder::unigram_match(const std::vector<std::string>& piece_chars,
                                     const std::vector<std::string>& text_chars, std::size_t pos) {
    if (pos > text_chars.size() || text_chars.size() - pos < piece_chars.size()) return false;
    for (std::size_t k = 0; k < piece_chars.size(); ++k) {
        if (piece_chars[k] != text_chars[pos + k]) return false;
    }
    return true;
}

// Best-total-score segmentation. Candidates starting at a code point come from
// a walk of the piece trie; for one start every candidate ends elsewhere, so
// visiting them shortest first picks the same winners as longest first.
void TokenizerEncoder::unigram_compute(std::string_view raw_piece, detail::EncodeScratch& scratch) const {
    auto& result = scratch.result;
    result.clear();
    const std::string_view piece = reencoded(raw_piece, scratch.text);
    auto& offsets = scratch.offsets;
    codepoint_offsets(piece, offsets);
    const std::size_t n = offsets.size() - 1;
    if (n == 0 || unigram_entries.empty()) return;
    auto& best = scratch.best;
    auto& prev = scratch.prev;
    auto& entry_at = scratch.entry_at;
    best.assign(n + 1, kUnreached);
    best[0] = 0;
    prev.assign(n + 1, -1);
    entry_at.assign(n + 1, -1);
    const auto* bytes = reinterpret_cast<const unsigned char*>(piece.data());
    for (std::size_t i = 0; i < n; ++i) {
        if (best[i] <= kReachLimit) continue;
        std::uint64_t node = 0;
        std::size_t k = i;
        for (std::size_t p = offsets[i]; p < piece.size(); ++p) {
            auto it = unigram_trie_.find((node << 8) | bytes[p]);
            if (it == unigram_trie_.end()) break;
            node = it->second;
            if (p + 1 != offsets[k + 1]) continue;
            ++k;
            const std::int32_t e = unigram_terminal_[node];
            if (e < 0) continue;
            const double x = best[i] + unigram_entries[static_cast<std::size_t>(e)].score;
            if (x > best[k]) {
                best[k] = x;
                prev[k] = static_cast<std::int32_t>(i);
                entry_at[k] = e;
            }
        }
    }
    if (best[n] <= kReachLimit) {
        if (has_unk) result.push_back(unk_id);
        return;
    }
    for (std::int32_t k = static_cast<std::int32_t>(n); k >= 1 && entry_at[static_cast<std::size_t>(k)] >= 0;
         k = prev[static_cast<std::size_t>(k)]) {
        result.push_back(unigram_entries[static_cast<std::size_t>(entry_at[static_cast<std::size_t>(k)])].id);
    }
    std::reverse(result.begin(), result.end());
}

std::span<const std::uint32_t> TokenizerEncoder::encode_piece_unigram(std::string_view piece,
                                                                     PieceCache& cache) const {
    return encode_piece_of(ModelKind::Unigram, &TokenizerEncoder::unigram_compute, piece, cache);
}

std::span<const std::uint32_t> TokenizerEncoder::encode_piece_of(ModelKind kind, ComputeFn compute,
                                                                std::string_view piece, PieceCache& cache) const {
    auto& scratch = cache.scratch_;
    if (vocab.empty()) {
        scratch.result.clear();
        return scratch.result;
    }
    // Another model's cache entries must never meet this model's results:
    // off the encoder's own model the piece is computed without the cache.
    if (model_kind != kind) {
        (this->*compute)(piece, scratch);
        return scratch.result;
    }
    claim(cache);
    return model_piece(detail::make_piece_key(piece), cache);
}

}  // namespace skeinwork::tokenize
