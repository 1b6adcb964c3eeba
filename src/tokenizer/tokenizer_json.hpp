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
    std::uint32_t max_input_chars_per_word = 100;  // WordPiece: longer words are unknown

    // Parts of the document the encoder does not apply, named by their type
    // (empty: none). Loading still succeeds; the loader reports them.
    std::string ignored_normalizer;
    std::string ignored_pre_tokenizer;
    std::string ignored_post_processor;
    // Ids given to two or more token texts: how many, and the texts of the first.
    std::size_t shared_ids = 0;
    std::uint32_t first_shared_id = 0;
    std::vector<std::string> first_shared_tokens;
};

namespace detail {

// Fills data from the document text. True when the document is well formed
// and usable: its model gives a non-empty vocabulary, and a WordPiece or
// Unigram model's unknown token is in the vocabulary (without it every
// unknown word would vanish). On false data holds a partial result. Never
// throws for malformed input and never recurses deeper than a fixed bound.
[[nodiscard]] bool parse_tokenizer_json_content(std::string_view content, TokenizerData& data);

// One line for each ignored part and for shared ids, each naming the file.
std::vector<std::string> describe_load_warnings(const TokenizerData& data, const std::string& path);

}  // namespace detail
}  // namespace skeinwork::tokenize
