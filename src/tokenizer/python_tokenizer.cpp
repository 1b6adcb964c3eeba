// Special-token resolution, cache policy and locking of the Python Tokenizer.
#include "tokenizer/python_tokenizer.hpp"

#include <mutex>
#include <utility>

namespace skeinwork::tokenize {

bool PythonTokenizer::load(const std::string& path, std::string& error) {
    TokenizerEncoder fresh;
    if (!fresh.load(path, error)) return false;
    std::unique_lock lock(mutex);
    encoder = std::move(fresh);
    tokenizer_path = path;
    piece_cache.clear();
    return true;
}

bool PythonTokenizer::resolve_special_ids(const std::string& bos_token, const std::string& eos_token,
                                          SpecialIds& ids, std::string& error) const {
    ids = SpecialIds{};
    std::uint32_t id = 0;
    if (!bos_token.empty()) {
        if (!encoder.token_to_id(bos_token, id)) {
            error = "bos token not found in tokenizer: " + bos_token;
            return false;
        }
        ids.bos = id;
    }
    if (!eos_token.empty()) {
        if (!encoder.token_to_id(eos_token, id)) {
            error = "eos token not found in tokenizer: " + eos_token;
            return false;
        }
        ids.eos = id;
    }
    return true;
}

void PythonTokenizer::reset_cache_if(bool reset_cache) {
    if (reset_cache && !piece_cache.empty()) piece_cache.clear();
}

void PythonTokenizer::encode_with_specials(std::string_view text, const SpecialIds& ids,
                                           std::vector<std::uint32_t>& out) {
    if (ids.bos) out.push_back(*ids.bos);
    encoder.encode_text_append(text, piece_cache, out);
    if (ids.eos) out.push_back(*ids.eos);
}

bool PythonTokenizer::encode(std::string_view text, const std::string& bos_token, const std::string& eos_token,
                             bool reset_cache, std::vector<std::uint32_t>& out, std::string& error) {
    std::unique_lock lock(mutex);
    reset_cache_if(reset_cache);
    SpecialIds ids;
    if (!resolve_special_ids(bos_token, eos_token, ids, error)) return false;
    out.clear();
    encode_with_specials(text, ids, out);
    return true;
}

bool PythonTokenizer::encode_batch(const std::vector<std::string>& texts, const std::string& bos_token,
                                   const std::string& eos_token, bool reset_cache,
                                   std::vector<std::vector<std::uint32_t>>& out, std::string& error) {
    std::unique_lock lock(mutex);
    reset_cache_if(reset_cache);
    SpecialIds ids;
    if (!resolve_special_ids(bos_token, eos_token, ids, error)) return false;
    out.assign(texts.size(), {});
    for (std::size_t i = 0; i < texts.size(); ++i) encode_with_specials(texts[i], ids, out[i]);
    return true;
}

std::string PythonTokenizer::decode(const std::vector<std::uint32_t>& ids, bool skip_special_tokens,
                                    bool clean_up_tokenization_spaces) const {
    std::shared_lock lock(mutex);
    return encoder.decode(ids, skip_special_tokens, clean_up_tokenization_spaces);
}

std::vector<std::string> PythonTokenizer::decode_batch(const std::vector<std::vector<std::uint32_t>>& batch,
                                                       bool skip_special_tokens,
                                                       bool clean_up_tokenization_spaces) const {
    std::shared_lock lock(mutex);
    return encoder.decode_batch(batch, skip_special_tokens, clean_up_tokenization_spaces);
}

std::string PythonTokenizer::id_to_token(std::uint32_t id) const {
    std::shared_lock lock(mutex);
    return encoder.id_to_token(id);
}

}  // namespace skeinwork::tokenize
