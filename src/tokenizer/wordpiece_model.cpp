// WordPiece: greedy longest match of vocabulary tokens, word-internal ones
// spelt with the continuation prefix.
#include <algorithm>

#include "text/utf8.hpp"
#include "tokenizer/model_text.hpp"
#include "tokenizer/models.hpp"

namespace skeinwork::tokenize {

void WordPieceModel::prepare(const LoadedVocabulary& v) {
    max_token_bytes = 0;
    for (const auto& entry : v.vocab) max_token_bytes = std::max(max_token_bytes, entry.first.size());
}


void WordPieceModel::encode(std::string_view raw_piece, const LoadedVocabulary& v, detail::EncodeScratch& scratch) const {
    auto& result = scratch.result;
    result.clear();
    const std::string_view piece = detail::reencoded(raw_piece, scratch.text);
    auto& offsets = scratch.offsets;
    detail::codepoint_offsets(piece, offsets);
    const std::size_t n = offsets.size() - 1;
    std::size_t start = 0;
    while (start < n) {
        const std::size_t prefix_len = start > 0 ? continuing_subword_prefix.size() : 0;
        bool matched = false;
        if (prefix_len <= max_token_bytes) {
            // No token is longer than max_token_bytes, so longer candidates are skipped.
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
