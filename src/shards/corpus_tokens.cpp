// The corpus-to-ids loop behind the Python module's tensor path.
#include "shards/corpus_tokens.hpp"

#include <algorithm>
#include <string_view>

#include "inputs/input_paths.hpp"
#include "inputs/remote_cache.hpp"
#include "inputs/resolve_inputs.hpp"
#include "readers/text_records.hpp"
#include "text/utf8.hpp"
#include "tokenizer/staged_ids.hpp"

namespace skeinwork::tokenize {

namespace {
// Thrown from the record callback to leave a reader mid-file; the readers
// hold their files through owning objects, so unwinding closes them.
struct StopReading {};
}  // namespace

bool tokenize_inputs(const TokenizerEncoder& encoder, PieceCache& cache, const std::vector<std::string>& inputs,
                     const std::string& text_field, std::uint64_t min_chars, std::uint64_t max_chars,
                     const std::string& bos_token, const std::string& eos_token, const std::string& cache_dir,
                     CorpusTokens& out, std::string& error, const std::atomic<bool>* stop) {
    SpecialIds ids;
    if (!resolve_special_ids(encoder, bos_token, eos_token, ids, error)) return false;

    out = CorpusTokens{};
    // The usual cache sits in the shared temporary directory, where another
    // user could plant files or links; only a private one is trusted.
    const bool any_remote =
        std::any_of(inputs.begin(), inputs.end(), [](const std::string& e) { return is_remote_http_url(e); });
    if (any_remote && !prepare_private_cache_dir(cache_dir, error)) return false;
    std::vector<InputSource> sources;
    if (!resolve_input_sources(inputs, "", "", cache_dir, sources, error)) return false;

    std::string cut;
    std::uint64_t since_check = 0;
    StagedIds staged(out.token_ids);
    for (const InputSource& source : sources) {
        const std::size_t source_index = out.source_names.size();
        out.source_names.push_back(source.source);
        auto on_record = [&](std::string_view text) {
            if (stop != nullptr && ++since_check >= 256) {
                since_check = 0;
                if (stop->load(std::memory_order_relaxed)) throw StopReading{};
            }
            const Utf8Length length = check_utf8_length(text, min_chars, max_chars);
            if (length == Utf8Length::too_short) {
                ++out.num_skipped;
                return;
            }
            if (length == Utf8Length::too_long) {
                cut = truncate_utf8(text, static_cast<std::size_t>(max_chars));
                text = cut;
            }
            const std::size_t before = staged.size();
            encode_with_specials(encoder, text, ids, cache, staged.buffer_for(text.size()));
            out.doc_lengths.push_back(static_cast<std::int64_t>(staged.size() - before));
            out.doc_offsets.push_back(static_cast<std::int64_t>(staged.size()));
            out.doc_source.push_back(source_index);
            staged.settle();
        };
        std::string read_error;
        bool ok = false;
        try {
            ok = for_each_text_record(source.local_path, text_field, on_record, read_error);
        } catch (const StopReading&) {
            error = "interrupted";
            return false;
        }
        if (!ok) {
            error = read_error.empty() ? "failed to read input file: " + source.source : read_error;
            return false;
        }
    }
    staged.flush();
    return true;
}

}  // namespace skeinwork::tokenize
