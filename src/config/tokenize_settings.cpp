// The corpus-tokenization settings: one row per field of Args, in the order of
// the SkeinworkTokenize help text. The .env keys only fill a field left empty,
// the first key with a value winning.
#include "config/settings.hpp"

namespace skeinwork::tokenize {

const std::vector<Setting<Args>>& settings() {
    static const std::vector<Setting<Args>> table = {
        {.name = "env_file", .field = &Args::env_file,
         .option = "--env-file", .value_name = "<path>", .help = "Path to .env (default: .env)", .is_path = true},
        {.name = "data_glob", .field = &Args::data_glob, .env_keys = {"DATA_PATH"},
         .option = "--data-glob", .value_name = "<glob>", .help = "Override DATA_PATH from .env", .is_path = true},
        {.name = "data_list", .field = &Args::data_list, .env_keys = {"DATA_LIST", "DATA_URL_LIST"},
         .option = "--data-list", .value_name = "<path|url>", .help = "Read input files from a local/remote list",
         .is_path = true},
        {.name = "input_entries", .field = &Args::input_entries},
        {.name = "text_field", .field = &Args::text_field,
         .option = "--text-field", .value_name = "<name>", .help = "JSON field name (default: text)"},
        {.name = "tokenizer_path", .field = &Args::tokenizer_path,
         .option = "--tokenizer", .value_name = "<path>", .help = "tokenizer.json path (default: tokenizer.json)",
         .is_path = true},
        {.name = "out_dir", .field = &Args::out_dir,
         .option = "--out-dir", .value_name = "<path>", .help = "Output directory (default: data/tokens)",
         .is_path = true},
        {.name = "max_tokens_per_shard", .field = &Args::max_tokens_per_shard,
         .option = "--max-tokens-per-shard", .value_name = "<n>", .help = "Tokens per train shard (default: 50000000)",
         .min = 1},
        {.name = "encode_batch_size", .field = &Args::encode_batch_size,
         .option = "--encode-batch-size", .value_name = "<n>", .help = "Docs per in-file encode batch (default: 256)"},
        {.name = "min_chars", .field = &Args::min_chars,
         .option = "--min-chars", .value_name = "<n>", .help = "Min chars per doc (default: 1)"},
        {.name = "max_chars", .field = &Args::max_chars,
         .option = "--max-chars", .value_name = "<n>",
         .help = "Max chars per doc, longer docs are cut (default: 20000, 0=no limit)"},
        {.name = "max_docs", .field = &Args::max_docs,
         .option = "--max-docs", .value_name = "<n>", .help = "CLI compatibility only (must be 0)"},
        {.name = "add_eos", .field = &Args::add_eos,
         .option = "--add-eos", .off_option = "--no-eos", .help = "Append EOS at end of each doc (default: --add-eos)"},
        {.name = "eos_token", .field = &Args::eos_token,
         .option = "--eos-token", .value_name = "<tok>", .help = "EOS token (default: <|endoftext|>)"},
        {.name = "bos_token", .field = &Args::bos_token,
         .option = "--bos-token", .value_name = "<tok>", .help = "BOS token (default: none)"},
        {.name = "threads", .field = &Args::threads,
         .option = "--threads", .value_name = "<n>", .help = "Worker threads (0=auto)", .max = kMaxThreads},
        {.name = "cache_max_entries", .field = &Args::cache_max_entries,
         .option = "--cache-max-entries", .value_name = "<n>",
         .help = "Max in-memory token-piece cache entries per worker (default: 50000, 0=disable)"},
        {.name = "max_memory_mb", .field = &Args::max_memory_mb,
         .option = "--max-memory-mb", .value_name = "<n>",
         .help = "Soft memory cap for per-file processing (default: 0=unlimited)"},
        {.name = "prescan_records", .field = &Args::prescan_records,
         .option = "--prescan", .off_option = "--no-prescan",
         .help = "Optional pre-scan docs for stable ETA/docs total (default: off)"},
        {.name = "resume", .field = &Args::resume,
         .option = "--resume", .off_option = "--no-resume",
         .help = "Reuse completed-file list for resume (default: on)"},
        {.name = "progress_every", .field = &Args::progress_every,
         .option = "--progress-every", .value_name = "<n>", .help = "CLI compatibility only (unused)"},
    };
    return table;
}

}  // namespace skeinwork::tokenize
