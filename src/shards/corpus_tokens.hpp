// Every document of a set of corpus files, encoded and laid end to end in
// memory: the one-call path from files to ids that the Python module offers.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "tokenizer/python_tokenizer.hpp"

namespace skeinwork::tokenize {

// Document i is token_ids[doc_offsets[i], doc_offsets[i + 1]) and came from
// source_names[doc_source[i]]; the names are kept once per file, not per document.
struct CorpusTokens {
    std::vector<std::uint32_t> token_ids;
    std::vector<std::int64_t> doc_offsets{0};
    std::vector<std::int64_t> doc_lengths;
    std::vector<std::string> source_names;
    std::vector<std::size_t> doc_source;
    std::uint64_t num_skipped = 0;
};

// Resolves the special tokens first, then reads every record of the inputs
// (used verbatim, duplicates once, HTTP(S) ones downloaded into cache_dir,
// which must then pass as a private cache), drops those under min_chars code
// points, cuts the rest to max_chars (0: no cut) and encodes them with the
// specials. A set stop flag ends the reading: the call fails with "interrupted".
[[nodiscard]] bool tokenize_inputs(const TokenizerEncoder& encoder, PieceCache& cache,
                                   const std::vector<std::string>& inputs, const std::string& text_field,
                                   std::uint64_t min_chars, std::uint64_t max_chars, const std::string& bos_token,
                                   const std::string& eos_token, const std::string& cache_dir, CorpusTokens& out,
                                   std::string& error, const std::atomic<bool>* stop = nullptr);

}  // namespace skeinwork::tokenize
