// Unigram: the best-total-score segmentation of a piece, over a trie of the
// pieces' bytes.
#include <algorithm>

#include "text/utf8.hpp"
#include "tokenizer/encoder.hpp"
#include "tokenizer/model_text.hpp"
#include "tokenizer/models.hpp"

namespace skeinwork::tokenize {
namespace {
constexpr double kUnreached = -1e100;
constexpr double kReachLimit = -5e99;
}  // namespace

void UnigramModel::prepare(const TokenizerData& data, const LoadedVocabulary& v) {
    std::vector<std::pair<std::string, double>> from_object;
    const std::vector<std::pair<std::string, double>>* source = &data.unigram_pieces;
    if (data.unigram_pieces.empty()) {
        // Object-form vocabulary: every token is a piece of score -1, by ascending id.
        std::vector<std::pair<std::uint32_t, const std::string*>> by_id;
        by_id.reserve(v.vocab.size());
        for (const auto& [token, id] : v.vocab) by_id.emplace_back(id, &token);
        std::sort(by_id.begin(), by_id.end(), [](const auto& a, const auto& b) {
            return a.first != b.first ? a.first < b.first : *a.second < *b.second;
        });
        from_object.reserve(by_id.size());
        for (const auto& [id, token] : by_id) from_object.emplace_back(*token, -1.0);
        source = &from_object;
    }
    unigram_entries.reserve(source->size());
    for (const auto& [piece, score] : *source) {
        auto it = v.vocab.find(piece);
        if (it == v.vocab.end()) continue;
        std::vector<std::string> chars = split_codepoints_utf8(piece);
        if (chars.empty()) continue;
        unigram_entries.push_back(UnigramEntry{piece, std::move(chars), score, it->second});
    }
    for (std::size_t k = 0; k < unigram_entries.size(); ++k) {
        unigram_index[unigram_entries[k].chars.front()].push_back(static_cast<std::uint32_t>(k));
    }
    for (auto it = unigram_index.begin(); it != unigram_index.end(); ++it) {
        auto& list = it.value();
        std::stable_sort(list.begin(), list.end(), [&](std::uint32_t a, std::uint32_t b) {
            return unigram_entries[a].chars.size() > unigram_entries[b].chars.size();
        });
    }
    // The trie walks the re-encoded piece text byte by byte. Pieces sharing a
    // text keep the best score, which is the one the lattice would pick anyway.
    terminal.assign(1, -1);
    std::string text;
    for (std::size_t k = 0; k < unigram_entries.size(); ++k) {
        const auto& e = unigram_entries[k];
        text.clear();
        for (const auto& c : e.chars) text += c;
        std::uint32_t node = 0;
        for (const char ch : text) {
            const std::uint64_t key = (static_cast<std::uint64_t>(node) << 8) | static_cast<unsigned char>(ch);
            auto found = trie.find(key);
            if (found == trie.end()) {
                const auto child = static_cast<std::uint32_t>(terminal.size());
                terminal.push_back(-1);
                trie.emplace(key, child);
                node = child;
            } else {
                node = found->second;
            }
        }
        std::int32_t& slot = terminal[node];
        if (slot < 0 || unigram_entries[static_cast<std::size_t>(slot)].score < e.score) {
            slot = static_cast<std::int32_t>(k);
        }
    }
}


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
void UnigramModel::encode(std::string_view raw_piece, const LoadedVocabulary& v, detail::EncodeScratch& scratch) const {
    auto& result = scratch.result;
    result.clear();
    const std::string_view piece = detail::reencoded(raw_piece, scratch.text);
    auto& offsets = scratch.offsets;
    detail::codepoint_offsets(piece, offsets);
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
            auto it = trie.find((node << 8) | bytes[p]);
            if (it == trie.end()) break;
            node = it->second;
            if (p + 1 != offsets[k + 1]) continue;
            ++k;
            const std::int32_t e = terminal[node];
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
        if (v.has_unk) result.push_back(v.unk_id);
        return;
    }
    for (std::int32_t k = static_cast<std::int32_t>(n); k >= 1 && entry_at[static_cast<std::size_t>(k)] >= 0;
         k = prev[static_cast<std::size_t>(k)]) {
        result.push_back(unigram_entries[static_cast<std::size_t>(entry_at[static_cast<std::size_t>(k)])].id);
    }
    std::reverse(result.begin(), result.end());
}

}  // namespace skeinwork::tokenize
