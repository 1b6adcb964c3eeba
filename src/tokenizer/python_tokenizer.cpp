// Special-token resolution, cache policy and locking of the Python Tokenizer,
// and the batch padding and corpus loop behind its tensor methods.
#include "tokenizer/python_tokenizer.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "inputs/input_paths.hpp"
#include "inputs/remote_cache.hpp"
#include "inputs/resolve_inputs.hpp"
#include "readers/text_records.hpp"
#include "text/utf8.hpp"

namespace skeinwork::tokenize {

bool resolve_torch_dtype(std::string_view name, std::string& torch_name, std::string& error) {
    std::string lowered(name);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lowered == "int64" || lowered == "long") {
        torch_name = "int64";
    } else if (lowered == "int32") {
        torch_name = "int32";
    } else if (lowered == "int16" || lowered == "short") {
        torch_name = "int16";
    } else if (lowered == "uint8") {
        torch_name = "uint8";
    } else {
        error = "unsupported torch dtype: " + std::string(name);
        return false;
    }
    return true;
}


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

bool PythonTokenizer::encode_batch_padded(const std::vector<std::string>& texts, const std::string& bos_token,
                                          const std::string& eos_token, std::int64_t pad_id, bool reset_cache,
                                          PaddedBatch& out, std::string& error) {
    std::vector<std::vector<std::uint32_t>> ids;
    if (!encode_batch(texts, bos_token, eos_token, reset_cache, ids, error)) return false;
    std::size_t longest = 0;
    for (const auto& row : ids) longest = std::max(longest, row.size());
    out.rows.assign(ids.size(), {});
    out.lengths.assign(ids.size(), 0);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        auto& row = out.rows[i];
        row.reserve(longest);
        row.assign(ids[i].begin(), ids[i].end());
        row.resize(longest, pad_id);
        out.lengths[i] = static_cast<std::int64_t>(ids[i].size());
    }
    return true;
}

bool PythonTokenizer::tokenize_inputs(const std::vector<std::string>& inputs, const std::string& text_field,
                                      std::uint64_t min_chars, std::uint64_t max_chars, const std::string& bos_token,
                                      const std::string& eos_token, bool reset_cache, const std::string& cache_dir,
                                      CorpusTokens& out, std::string& error) {
    std::unique_lock lock(mutex);
    reset_cache_if(reset_cache);
    SpecialIds ids;
    if (!resolve_special_ids(bos_token, eos_token, ids, error)) return false;

    out = CorpusTokens{};
    // The usual cache sits in the shared temporary directory, where another
    // user could plant files or links; only a private one is trusted.
    const bool any_remote =
        std::any_of(inputs.begin(), inputs.end(), [](const std::string& e) { return is_remote_http_url(e); });
    if (any_remote && !prepare_private_cache_dir(cache_dir, error)) return false;
    std::vector<InputSource> sources;
    if (!resolve_input_sources(inputs, "", "", cache_dir, sources, error)) return false;

    std::string cut;
    for (const InputSource& source : sources) {
        const std::size_t source_index = out.source_names.size();
        out.source_names.push_back(source.source);
        auto on_record = [&](std::string_view text) {
            const std::uint64_t chars = utf8_char_count(text);
            if (chars < min_chars) {
                ++out.num_skipped;
                return;
            }
            if (max_chars != 0 && chars > max_chars) {
                cut = truncate_utf8(text, static_cast<std::size_t>(max_chars));
                text = cut;
            }
            const std::size_t before = out.token_ids.size();
            encode_with_specials(text, ids, out.token_ids);
            out.doc_lengths.push_back(out.token_ids.size() - before);
            out.doc_offsets.push_back(out.token_ids.size());
            out.doc_source.push_back(source_index);
        };
        std::string read_error;
        if (!for_each_text_record(source.local_path, text_field, on_record, read_error)) {
            error = read_error.empty() ? "failed to read input file: " + source.source : read_error;
            return false;
        }
    }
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
