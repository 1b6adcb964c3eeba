// SkeinworkTokenize option parsing and help text.
#include "config/tokenize_args.hpp"

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <string_view>

namespace skeinwork::tokenize {

namespace {

bool parse_decimal(const std::string& text, unsigned long long& value) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const unsigned long long parsed = std::strtoull(begin, &end, 10);
    if (end == begin || errno == ERANGE || end != begin + text.size()) return false;
    value = parsed;
    return true;
}

constexpr const char* kUsage =
    "SkeinworkTokenize: tokenize json/jsonl/json.gz/jsonl.gz/json.xz/jsonl.xz/parquet to train shards\n"
    "Supports tokenizer.json model types: BPE / WordPiece / Unigram\n"
    "Usage:\n"
    "  SkeinworkTokenize [options]\n"
    "\n"
    "Options:\n"
    "  --env-file <path>            Path to .env (default: .env)\n"
    "  --data-glob <glob>           Override DATA_PATH from .env\n"
    "  --data-list <path|url>       Read input files from a local/remote list\n"
    "  --text-field <name>          JSON field name (default: text)\n"
    "  --tokenizer <path>           tokenizer.json path (default: tokenizer.json)\n"
    "  --out-dir <path>             Output directory (default: data/tokens)\n"
    "  --max-tokens-per-shard <n>   Tokens per train shard (default: 50000000)\n"
    "  --encode-batch-size <n>      Docs per in-file encode batch (default: 256)\n"
    "  --min-chars <n>              Min chars per doc (default: 1)\n"
    "  --max-chars <n>              Max chars per doc (default: 20000)\n"
    "  --max-docs <n>               CLI compatibility only (must be 0)\n"
    "  --add-eos / --no-eos         Append EOS at end of each doc (default: --add-eos)\n"
    "  --eos-token <tok>            EOS token (default: <|endoftext|>)\n"
    "  --bos-token <tok>            BOS token (default: none)\n"
    "  --threads <n>                Worker threads (0=auto)\n"
    "  --cache-max-entries <n>      Max in-memory token-piece cache entries per worker (default: 50000, 0=disable)\n"
    "  --max-memory-mb <n>          Soft memory cap for per-file processing (default: 0=unlimited)\n"
    "  --prescan / --no-prescan     Optional pre-scan docs for stable ETA/docs total (default: off)\n"
    "  --resume / --no-resume       Reuse completed-file list for resume (default: on)\n"
    "  --download-timeout <s>       Deadline of each HTTP(S) download (default: 3600, 0=none)\n"
    "  --progress-every <n>         CLI compatibility only (unused)\n"
    "  --help                       Show this help\n";

enum class Kind { text, u64, size, size_nonzero_u64 };

struct ValueOption {
    std::string_view name;
    Kind kind;
    std::string Args::*text = nullptr;
    std::uint64_t Args::*number = nullptr;
};

// Every option that takes a value. Numbers read by the size reader and the
// u64 reader behave alike on 64-bit targets; the table keeps the distinction.
const ValueOption kValueOptions[] = {
    {"--env-file", Kind::text, &Args::env_file},
    {"--data-glob", Kind::text, &Args::data_glob},
    {"--data-list", Kind::text, &Args::data_list},
    {"--tokenizer", Kind::text, &Args::tokenizer_path},
    {"--text-field", Kind::text, &Args::text_field},
    {"--out-dir", Kind::text, &Args::out_dir},
    {"--max-tokens-per-shard", Kind::size_nonzero_u64, nullptr, &Args::max_tokens_per_shard},
    {"--encode-batch-size", Kind::size, nullptr, &Args::encode_batch_size},
    {"--min-chars", Kind::size, nullptr, &Args::min_chars},
    {"--max-chars", Kind::size, nullptr, &Args::max_chars},
    {"--max-docs", Kind::u64, nullptr, &Args::max_docs},
    {"--eos-token", Kind::text, &Args::eos_token},
    {"--bos-token", Kind::text, &Args::bos_token},
    {"--threads", Kind::size, nullptr, &Args::threads},
    {"--cache-max-entries", Kind::size, nullptr, &Args::cache_max_entries},
    {"--max-memory-mb", Kind::size, nullptr, &Args::max_memory_mb},
    {"--progress-every", Kind::u64, nullptr, &Args::progress_every},
    {"--download-timeout", Kind::u64, nullptr, &Args::download_timeout_seconds},
};

struct FlagOption {
    std::string_view name;
    bool Args::*field;
    bool value;
};

const FlagOption kFlagOptions[] = {
    {"--add-eos", &Args::add_eos, true},         {"--no-eos", &Args::add_eos, false},
    {"--prescan", &Args::prescan_records, true}, {"--no-prescan", &Args::prescan_records, false},
    {"--resume", &Args::resume, true},           {"--no-resume", &Args::resume, false},
};

bool apply_number(const ValueOption& option, const std::string& value, Args& args) {
    bool ok = false;
    std::uint64_t number = 0;
    if (option.kind == Kind::size) {
        std::size_t size_value = 0;
        ok = parse_size_arg(value, size_value);
        number = size_value;
    } else {
        ok = parse_u64_arg(value, number);
        if (option.kind == Kind::size_nonzero_u64 && number == 0) ok = false;
    }
    if (!ok) {
        std::cerr << "Invalid " << option.name << ": " << value << "\n";
        return false;
    }
    args.*option.number = number;
    return true;
}

}  // namespace

bool parse_u64_arg(const std::string& text, std::uint64_t& out) {
    unsigned long long value = 0;
    if (!parse_decimal(text, value)) return false;
    out = static_cast<std::uint64_t>(value);
    return true;
}

bool parse_size_arg(const std::string& text, std::size_t& out) {
    unsigned long long value = 0;
    if (!parse_decimal(text, value)) return false;
    if (value > static_cast<unsigned long long>(static_cast<std::size_t>(-1))) return false;
    out = static_cast<std::size_t>(value);
    return true;
}

bool parse_args(int argc, const char* const* argv, Args& args) {
    return parse_command_line(argc, argv, args) == ParseOutcome::run;
}

ParseOutcome parse_command_line(int argc, const char* const* argv, Args& args) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            print_usage();
            return ParseOutcome::help;
        }
        if (arg == "--") continue;
        bool handled = false;
        for (const FlagOption& flag : kFlagOptions) {
            if (arg == flag.name) {
                args.*flag.field = flag.value;
                handled = true;
                break;
            }
        }
        if (handled) continue;
        for (const ValueOption& option : kValueOptions) {
            if (arg != option.name) continue;
            if (i + 1 >= argc) {
                std::cerr << "Missing value for " << arg << "\n";
                return ParseOutcome::error;
            }
            const std::string value = argv[++i];
            if (option.kind == Kind::text) {
                args.*option.text = value;
            } else if (!apply_number(option, value, args)) {
                return ParseOutcome::error;
            }
            handled = true;
            break;
        }
        if (handled) continue;
        std::cerr << "Unknown argument: " << arg << "\n";
        print_usage();
        return ParseOutcome::error;
    }
    return ParseOutcome::run;
}

void print_usage() {
    std::cerr << kUsage;
    std::cerr.flush();
}

}  // namespace skeinwork::tokenize
