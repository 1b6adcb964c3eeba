// Differential fuzz target: a byte-level BPE model built from the input (the
// 256-symbol alphabet plus merges picked by the input) is written the way
// training writes it, loaded, and used on the rest of the input. Decoding must
// give the text back byte for byte (malformed UTF-8 included), and the ids
// must match a plain lowest-rank-first merge over the same pre-tokens.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <tsl/robin_map.h>

#include "config/config.hpp"
#include "scratch_file.hpp"
#include "text/byte_level.hpp"
#include "text/scan.hpp"
#include "tokenizer/encoder.hpp"
#include "train/artifact_writers.hpp"

namespace {

const std::string& scratch_path() {
    static const std::string path = [] {
        std::string p = make_scratch_file(".json");
        remove_at_exit(p);
        return p;
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    static const ByteToStringTable alphabet = build_byte_to_unicode_str(build_byte_to_unicode_cp());

    // Vocabulary: the end-of-text token, the alphabet, then one token per merge.
    std::vector<std::string> vocab{kEndOfTextToken};
    tsl::robin_map<std::string, std::uint32_t> ids;
    ids.emplace(kEndOfTextToken, 0);
    for (const auto& symbol : alphabet) {
        ids.emplace(symbol, static_cast<std::uint32_t>(vocab.size()));
        vocab.push_back(symbol);
    }
    std::vector<std::string> merges;
    std::vector<std::pair<std::string, std::string>> merge_pairs;
    const std::size_t wanted = data[0];
    std::size_t pos = 1;
    for (std::size_t i = 0; i < wanted && size - pos >= 2; ++i, pos += 2) {
        // Indices skip the end-of-text token, which never takes part in merges.
        const std::size_t pool = vocab.size() - 1;
        const std::string& left = vocab[1 + data[pos] % pool];
        const std::string& right = vocab[1 + data[pos + 1] % pool];
        std::string merged = left + right;
        if (ids.count(merged) != 0) continue;
        merges.push_back(left + " " + right);
        merge_pairs.emplace_back(left, right);
        ids.emplace(merged, static_cast<std::uint32_t>(vocab.size()));
        vocab.push_back(std::move(merged));
    }
    const std::string_view text(reinterpret_cast<const char*>(data) + pos, size - pos);

    // Loading dominates a run, and most mutations touch only the text, so the
    // encoder of the previous model is kept while the model bytes repeat.
    static std::string loaded_model;
    static std::unique_ptr<skeinwork::tokenize::TokenizerEncoder> loaded;
    const std::string model_bytes(reinterpret_cast<const char*>(data), pos);
    if (!loaded || model_bytes != loaded_model) {
        Config config;
        if (!write_tokenizer_json(scratch_path(), config, vocab, merges)) __builtin_trap();
        auto fresh = std::make_unique<skeinwork::tokenize::TokenizerEncoder>();
        std::string error;
        if (!fresh->load(scratch_path(), error)) __builtin_trap();
        loaded = std::move(fresh);
        loaded_model = model_bytes;
    }
    const skeinwork::tokenize::TokenizerEncoder& encoder = *loaded;

    skeinwork::tokenize::PieceCache cache;
    std::vector<std::uint32_t> encoded;
    encoder.encode_text_append(text, cache, encoded);
    // A second pass answers from the cache and must not differ.
    std::vector<std::uint32_t> again;
    encoder.encode_text_append(text, cache, again);
    if (again != encoded) __builtin_trap();
    const std::string decoded = encoder.decode(encoded, false, false);
    if (decoded != text) __builtin_trap();

    if (text.find(kEndOfTextToken) != std::string_view::npos) return 0;
    tsl::robin_map<std::string, std::size_t> rank;
    for (std::size_t i = 0; i < merge_pairs.size(); ++i) {
        rank.emplace(merge_pairs[i].first + " " + merge_pairs[i].second, i);
    }
    std::vector<std::uint32_t> expected;
    std::vector<std::string_view> pieces;
    for_each_pretoken_span(text, [&](std::string_view piece, bool) { pieces.push_back(piece); });
    for (const std::string_view piece : pieces) {
        std::vector<std::string> symbols;
        for (const char c : piece) symbols.push_back(alphabet[static_cast<unsigned char>(c)]);
        for (;;) {
            std::size_t best = SIZE_MAX;
            std::size_t at = 0;
            for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
                const auto it = rank.find(symbols[i] + " " + symbols[i + 1]);
                if (it != rank.end() && it->second < best) {
                    best = it->second;
                    at = i;
                }
            }
            if (best == SIZE_MAX) break;
            symbols[at] += symbols[at + 1];
            symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(at) + 1);
        }
        for (const auto& s : symbols) expected.push_back(ids.at(s));
    }
    if (expected != encoded) __builtin_trap();
    return 0;
}
