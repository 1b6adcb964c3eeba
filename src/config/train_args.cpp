// Option table, strict value conversions and help text of SkeinworkTrain.
#include "config/train_args.hpp"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <vector>

#include "config/convert.hpp"

namespace {

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The whole argument must be the number: blanks, sign, digits, nothing after.
bool parse_strict_u64(std::string_view text, std::uint64_t& value) {
    std::size_t i = 0;
    while (i < text.size() && is_ascii_space(text[i])) ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t digits = i;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == i || digits != text.size()) return false;
    return parse_env_u64(text, value);
}

bool parse_strict_double(const std::string& text, double& value) {
    // Decimal or exponent notation only: no hexadecimal floats.
    if (text.empty() || text.find_first_of("xX") != std::string::npos) return false;
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const double parsed = std::strtod(begin, &end);
    if (end == begin || *end != '\0' || !std::isfinite(parsed)) return false;
    value = parsed;
    return true;
}

enum class Kind { flag, text, number, real, trainer, list };

struct Option {
    const char* name;
    Kind kind;
    void (*apply_flag)(Config&);
    std::string Config::* text;
    std::uint64_t Config::* number;
};

const std::vector<Option>& options() {
    static const std::vector<Option> table = [] {
        std::vector<Option> t;
        auto flag = [&](const char* n, void (*f)(Config&)) { t.push_back({n, Kind::flag, f, nullptr, nullptr}); };
        auto text = [&](const char* n, std::string Config::* m) { t.push_back({n, Kind::text, nullptr, m, nullptr}); };
        auto number = [&](const char* n, std::uint64_t Config::* m) {
            t.push_back({n, Kind::number, nullptr, nullptr, m});
        };
        text("--env", &Config::env_path);
        text("--data", &Config::data_glob);
        text("--data-list", &Config::data_list);
        text("--text-field", &Config::text_field);
        t.push_back({"--trainer", Kind::trainer, nullptr, nullptr, nullptr});
        number("--vocab-size", &Config::vocab_size);
        number("--min-freq", &Config::min_freq);
        number("--min-pair-freq", &Config::min_pair_freq);
        number("--chunk-files", &Config::chunk_files);
        number("--chunk-docs", &Config::chunk_docs);
        number("--records-per-chunk", &Config::records_per_chunk);
        number("--top-k", &Config::top_k);
        text("--chunk-dir", &Config::chunk_dir);
        number("--download-timeout", &Config::download_timeout_seconds);
        flag("--resume", [](Config& c) { c.resume = true; });
        flag("--no-resume", [](Config& c) { c.resume = false; });
        number("--progress-interval", &Config::progress_interval_ms);
        number("--max-chars", &Config::max_chars_per_doc);
        number("--threads", &Config::threads);
        number("--queue-capacity", &Config::queue_capacity);
        flag("--prescan", [](Config& c) { c.prescan_records = true; });
        flag("--no-prescan", [](Config& c) { c.prescan_records = false; });
        number("--max-memory-mb", &Config::max_memory_mb);
        number("--pair-max-entries", &Config::pair_max_entries);
        number("--max-token-length", &Config::max_token_length);
        number("--unigram-iters", &Config::unigram_em_iters);
        number("--unigram-seed-mult", &Config::unigram_seed_multiplier);
        t.push_back({"--unigram-prune-ratio", Kind::real, nullptr, nullptr, nullptr});
        text("--wordpiece-prefix", &Config::wordpiece_continuing_prefix);
        text("--output", &Config::output_json);
        text("--vocab", &Config::output_vocab);
        text("--merges", &Config::output_merges);
        flag("--no-vocab", [](Config& c) { c.write_vocab = false; });
        flag("--no-merges", [](Config& c) { c.write_merges = false; });
        t.push_back({"--special-tokens", Kind::list, nullptr, nullptr, nullptr});
        return t;
    }();
    return table;
}

const Option* find_option(std::string_view arg) {
    for (const Option& o : options()) {
        if (arg == o.name) return &o;
    }
    return nullptr;
}

// Unlike the .env list, pieces keep their blanks.
void apply_special_tokens(const std::string& value, Config& config) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= value.size()) {
        std::size_t comma = value.find(',', start);
        if (comma == std::string::npos) comma = value.size();
        if (comma > start) pieces.emplace_back(value.substr(start, comma - start));
        start = comma + 1;
    }
    if (!pieces.empty()) config.special_tokens = std::move(pieces);
}

}  // namespace

std::string detect_env_path_arg(int argc, const char* const* argv, const std::string& default_path) {
    std::string path = default_path;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--env" && i + 1 < argc) {
            path = argv[i + 1];
            ++i;
        }
    }
    return path;
}

bool parse_train_args(int argc, const char* const* argv, Config& config, std::string& err, bool& show_help) {
    show_help = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (arg == "-h" || arg == "--help") {
            show_help = true;
            return false;
        }
        const Option* opt = find_option(arg);
        if (!opt) {
            err = "unknown argument: " + std::string(arg);
            return false;
        }
        if (opt->kind == Kind::flag) {
            opt->apply_flag(config);
            continue;
        }
        if (i + 1 >= argc) {
            err = "missing value for " + std::string(arg);
            return false;
        }
        const std::string value(argv[++i]);
        switch (opt->kind) {
            case Kind::text:
                config.*(opt->text) = value;
                break;
            case Kind::number: {
                std::uint64_t n = 0;
                if (!parse_strict_u64(value, n)) {
                    err = "invalid " + std::string(arg);
                    return false;
                }
                config.*(opt->number) = n;
                break;
            }
            case Kind::real: {
                double x = 0;
                if (!parse_strict_double(value, x)) {
                    err = "invalid " + std::string(arg);
                    return false;
                }
                config.unigram_prune_ratio = x;
                break;
            }
            case Kind::trainer:
                if (!parse_trainer_kind(value, config.trainer)) {
                    err = "invalid --trainer: " + value;
                    return false;
                }
                break;
            case Kind::list:
                apply_special_tokens(value, config);
                break;
            case Kind::flag:
                break;
        }
    }

    if (config.records_per_chunk == 0) config.records_per_chunk = 1;
    if (config.chunk_docs == 0) config.chunk_docs = 1;
    if (config.wordpiece_continuing_prefix.empty()) config.wordpiece_continuing_prefix = "##";
    if (config.unigram_em_iters == 0) config.unigram_em_iters = 1;
    if (config.unigram_seed_multiplier == 0) config.unigram_seed_multiplier = 1;
    if (!(config.unigram_prune_ratio > 0.0 && config.unigram_prune_ratio <= 1.0)) {
        err = "--unigram-prune-ratio must be in (0, 1]";
        return false;
    }
    return true;
}

std::string train_usage_text() {
    return "Tokenizer trainer (byte_bpe / bpe / wordpiece / unigram)\n"
           "Usage:\n"
           "  SkeinworkTrain [options]\n"
           "\n"
           "Options:\n"
           "  --env <path>                Path to .env (default: .env)\n"
           "  --data <glob>               Data path glob (overrides DATA_PATH)\n"
           "  --data-list <path|url>      Read input files from a local/remote list\n"
           "  --text-field <name>         JSON field name (default: text)\n"
           "  --trainer <name>            byte_bpe | bpe | wordpiece | unigram\n"
           "  --vocab-size <n>            Total vocab size incl. specials (default: 50000)\n"
           "  --min-freq <n>              Min word frequency (default: 2)\n"
           "  --min-pair-freq <n>         Min pair frequency for pair-based trainers (default: 2)\n"
           "  --records-per-chunk <n>     Documents per chunk task (default: 5000)\n"
           "  --chunk-docs <n>            In-task reduce cadence (default: 20000)\n"
           "  --top-k <n>                 Keep top-k words per chunk (default: 200000)\n"
           "  --chunk-dir <path>          Chunk output directory (default: artifacts/bpe/chunks)\n"
           "  --resume / --no-resume      Resume from existing chunk files (default: on)\n"
           "  --download-timeout <s>      Deadline of each HTTP(S) download (default: 3600, 0=none)\n"
           "  --progress-interval <ms>    Progress update interval (default: 1000)\n"
           "  --max-chars <n>             Truncate docs to N chars (default: 20000)\n"
           "  --threads <n>               Worker threads (0=auto)\n"
           "  --queue-capacity <n>        Task queue capacity (0=auto)\n"
           "  --prescan / --no-prescan    Optional pre-scan total records for stable ETA (default: off)\n"
           "  --max-memory-mb <n>         Soft memory cap for counting/pairs (default: 0=unlimited)\n"
           "  --pair-max-entries <n>      Max tracked pair keys (default: auto from --max-memory-mb)\n"
           "  --max-token-length <n>      Max token length for unigram seed (default: 16)\n"
           "  --unigram-iters <n>         EM iterations for unigram (default: 4)\n"
           "  --unigram-seed-mult <n>     Seed vocab multiplier for unigram (default: 4)\n"
           "  --unigram-prune-ratio <x>   Prune ratio for unigram in (0,1], default: 0.75\n"
           "  --wordpiece-prefix <s>      WordPiece continuing prefix (default: ##)\n"
           "  --output <path>             tokenizer.json output (default: tokenizer.json)\n"
           "  --vocab <path>              vocab.json output (default: vocab.json)\n"
           "  --merges <path>             merges.txt output (default: merges.txt)\n"
           "  --no-vocab                  Do not write vocab.json\n"
           "  --no-merges                 Do not write merges.txt\n"
           "  --special-tokens <csv>      Comma-separated specials\n"
           "  --help                      Show this help\n";
}

void print_train_usage() {
    const std::string text = train_usage_text();
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}
