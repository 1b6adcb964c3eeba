// Reader of tokenizer.json documents: one forward scan that keeps only the
// keys the encoder needs and steps over everything else without a tree.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tokenizer/string_hash.hpp"

namespace skeinwork::tokenize {

enum class ModelKind : std::uint8_t { BPE = 0, WordPiece = 1, Unigram = 2 };

using VocabMap = detail::StringMap<std::uint32_t>;

struct TokenizerData {
    TokenizerData() { vocab.reserve(65536); }

    VocabMap vocab;                                          // added tokens merged in at the end
    std::vector<std::pair<std::string, std::string>> merges;  // document order
    VocabMap added_tokens;                                   // content -> id
    std::string unk_token;
    std::string continuing_subword_prefix = "##";
    ModelKind model_kind = ModelKind::BPE;
    bool whitespace_pretokenizer = false;
    std::vector<std::pair<std::string, double>> unigram_pieces;  // array-form vocabulary, in order
};

namespace detail {

// Fills data from the document text. True when the document is well formed
// and yields a non-empty vocabulary; on false data holds a partial result.
// Never throws for malformed input and never recurses deeper than a fixed bound.
[[nodiscard]] bool parse_tokenizer_json_content(std::string_view content, TokenizerData& data);

}  // namespace detail
}  // namespace skeinwork::tokenize
