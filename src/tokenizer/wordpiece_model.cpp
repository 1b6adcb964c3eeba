// WordPiece: greedy longest match of vocabulary tokens, word-internal ones
// spelt with the continuation prefix.
#include <algorithm>

#include "text/utf8.hpp"
#include "tokenizer/model_text.hpp"
#include "tokenizer/models.hpp"

namespace skeinwork::tokenize {

// Every token goes into the trie under the word-start root; tokens that
// begin with the prefix go in once more, without it, under the other root.
// Encoders of the other models only answer the occasional WordPiece call and
// skip the trie.
void WordPieceModel::prepare(const LoadedVocabulary& v) {
    trie.clear();
    token_at.clear();
    max_token_bytes = 0;
    for (const auto& entry : v.vocab) max_token_bytes = std::max(max_token_bytes, entry.first.size());
    if (v.model_kind != ModelKind::WordPiece) return;
    token_at.assign(2, kNoId);
    trie.reserve(v.vocab.size() * 4);
    auto insert = [&](std::uint32_t node, std::string_view text, std::uint32_t id) {
        for (const char ch : text) {
            const std::uint64_t key = (std::uint64_t{node} << 8) | static_cast<unsigned char>(ch);
            auto it = trie.find(key);
            if (it == trie.end()) {
                const auto child = static_cast<std::uint32_t>(token_at.size());
                token_at.push_back(kNoId);
                trie.emplace(key, child);
                node = child;
            } else {
                node = it->second;
            }
        }
        token_at[node] = id;
    };
    const std::string_view prefix = continuing_subword_prefix;
    for (const auto& [token, id] : v.vocab) {
        if (token.empty()) continue;
        insert(kWordStart, token, id);
        if (token.size() > prefix.size() && std::string_view(token).substr(0, prefix.size()) == prefix) {
            insert(kContinuation, std::string_view(token).substr(prefix.size()), id);
        }
    }
}

// From each start the trie is walked as far as the text follows it, and the
// last token met that ends on a character boundary is the longest candidate
// in the vocabulary: the same choice as trying every end from the longest
// down, at the cost of one step per byte matched.
void WordPieceModel::encode(std::string_view raw_piece, const LoadedVocabulary& v, detail::EncodeScratch& scratch) const {
    auto& result = scratch.result;
    result.clear();
    const std::string_view piece = detail::reencoded(raw_piece, scratch.text);
    // Over-long words are unknown, as the file's own limit says.
    std::size_t chars = 0;
    for (const char c : piece) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    if (chars > max_input_chars_per_word) {
        if (v.has_unk) result.assign(1, v.unk_id);
        return;
    }
    if (token_at.empty()) {
        encode_by_lookups(piece, v, scratch);
        return;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(piece.data());
    const std::size_t n = piece.size();
    std::size_t start = 0;
    while (start < n) {
        std::uint64_t node = start == 0 ? kWordStart : kContinuation;
        std::size_t end = 0;
        std::uint32_t id = kNoId;
        for (std::size_t p = start; p < n; ++p) {
            auto it = trie.find((node << 8) | bytes[p]);
            if (it == trie.end()) break;
            node = it->second;
            // The piece is well-formed UTF-8: a boundary is the end or a byte
            // that starts a character.
            if (token_at[node] != kNoId && (p + 1 == n || (bytes[p + 1] & 0xC0) != 0x80)) {
                end = p + 1;
                id = token_at[node];
            }
        }
        if (id == kNoId) {
            if (v.has_unk) result.assign(1, v.unk_id);
            break;
        }
        result.push_back(id);
        start = end;
    }
}

// Without the trie: every candidate from the longest a token can be, down,
// looked up in the vocabulary.
void WordPieceModel::encode_by_lookups(std::string_view piece, const LoadedVocabulary& v,
                                       detail::EncodeScratch& scratch) const {
    auto& result = scratch.result;
    auto& offsets = scratch.offsets;
    detail::codepoint_offsets(piece, offsets);
    const std::size_t n = offsets.size() - 1;
    std::size_t start = 0;
    while (start < n) {
        const std::size_t prefix_len = start > 0 ? continuing_subword_prefix.size() : 0;
        bool matched = false;
        if (prefix_len <= max_token_bytes) {
            const std::size_t limit = offsets[start] + (max_token_bytes - prefix_len);
            std::size_t end = static_cast<std::size_t>(
                std::upper_bound(offsets.begin() + static_cast<std::ptrdiff_t>(start) + 1, offsets.end(), limit) -
                offsets.begin());
            for (--end; end > start; --end) {
                const std::string_view body = piece.substr(offsets[start], offsets[end] - offsets[start]);
                VocabMap::const_iterator it;
                if (start == 0) {
                    it = v.vocab.find(body);
                } else {
                    scratch.candidate.assign(continuing_subword_prefix).append(body);
                    it = v.vocab.find(std::string_view(scratch.candidate));
                }
                if (it != v.vocab.end()) {
                    result.push_back(it->second);
                    start = end;
                    matched = true;
                    break;
                }
            }
        }
        if (!matched) {
            if (v.has_unk) result.assign(1, v.unk_id);
            break;
        }
    }
}

}  // namespace skeinwork::tokenize
