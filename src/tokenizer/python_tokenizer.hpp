// The state behind the Python Tokenizer class: an encoder, its piece cache and
// the special-token handling, kept here so the binding only converts values.
#pragma once

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/encoder.hpp"

namespace skeinwork::tokenize {

struct SpecialIds {
    std::optional<std::uint32_t> bos;
    std::optional<std::uint32_t> eos;
};

class PythonTokenizer {
public:
    PythonTokenizer() = default;

    // On success replaces the vocabulary, records path and empties the cache;
    // on failure nothing changes and error holds the loader's message.
    [[nodiscard]] bool load(const std::string& path, std::string& error);

    // Empty names add nothing; an unknown name fails with the user-facing message.
    [[nodiscard]] bool resolve_special_ids(const std::string& bos_token, const std::string& eos_token,
                                           SpecialIds& ids, std::string& error) const;
    // Clears the cache when asked; never changes results.
    void reset_cache_if(bool reset_cache);
    // bos id, the ids of text, eos id; appended to out. The caller holds the lock.
    void encode_with_specials(std::string_view text, const SpecialIds& ids, std::vector<std::uint32_t>& out);

    // Whole calls as the Python methods make them; each takes the lock itself.
    [[nodiscard]] bool encode(std::string_view text, const std::string& bos_token, const std::string& eos_token,
                              bool reset_cache, std::vector<std::uint32_t>& out, std::string& error);
    [[nodiscard]] bool encode_batch(const std::vector<std::string>& texts, const std::string& bos_token,
                                    const std::string& eos_token, bool reset_cache,
                                    std::vector<std::vector<std::uint32_t>>& out, std::string& error);
    std::string decode(const std::vector<std::uint32_t>& ids, bool skip_special_tokens,
                       bool clean_up_tokenization_spaces) const;
    std::vector<std::string> decode_batch(const std::vector<std::vector<std::uint32_t>>& batch,
                                          bool skip_special_tokens, bool clean_up_tokenization_spaces) const;
    std::string id_to_token(std::uint32_t id) const;

    const std::string& path() const { return tokenizer_path; }

    TokenizerEncoder encoder;
    PieceCache piece_cache;
    std::string tokenizer_path;

    // The binding releases the interpreter lock while encoding and decoding,
    // so two Python threads may reach one object at once: encoding writes the
    // cache and load replaces the encoder, both exclusively; decoding shares.
    mutable std::shared_mutex mutex;
};

}  // namespace skeinwork::tokenize
