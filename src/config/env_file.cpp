// Reading .env files and applying the training key table.
#include "config/env_file.hpp"

#include <cstdint>
#include <fstream>
#include <string_view>

#include "config/convert.hpp"

EnvMap read_env_file(const std::string& path) {
    EnvMap env;
    std::ifstream in(path, std::ios::binary);
    if (!in) return env;
    std::string line;
    bool first = true;
    while (std::getline(in, line)) {
        std::string_view view(line);
        if (first && view.substr(0, 3) == "\xEF\xBB\xBF") view.remove_prefix(3);
        first = false;
        if (!view.empty() && view.back() == '\r') view.remove_suffix(1);
        view = trim_ascii_whitespace(view);
        if (view.empty() || view.front() == '#') continue;
        const std::size_t eq = view.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = trim_ascii_whitespace(view.substr(0, eq));
        std::string_view value = trim_ascii_whitespace(view.substr(eq + 1));
        if (value.size() >= 2 && ((value.front() == '"' && value.back() == '"') ||
                                  (value.front() == '\'' && value.back() == '\''))) {
            value = value.substr(1, value.size() - 2);
        }
        env[std::string(key)] = std::string(value);
    }
    return env;
}

namespace {

struct Overrides {
    const EnvMap& env;
    Config& config;

    const std::string* find(const char* key) const {
        const auto it = env.find(key);
        return it == env.end() ? nullptr : &it->second;
    }
    void text(const char* key, std::string& field) const {
        if (const auto* v = find(key)) field = *v;
    }
    void number(const char* key, std::uint64_t& field) const {
        if (const auto* v = find(key)) (void)parse_env_u64(*v, field);
    }
    void real(const char* key, double& field) const {
        if (const auto* v = find(key)) (void)parse_env_double(*v, field);
    }
    void boolean(const char* key, bool& field) const {
        if (const auto* v = find(key)) (void)parse_env_bool(*v, field);
    }
    void trainer(const char* key, TrainerKind& field) const {
        if (const auto* v = find(key)) (void)parse_trainer_kind(*v, field);
    }
    void list(const char* key, std::vector<std::string>& field) const {
        if (const auto* v = find(key)) (void)parse_env_list(*v, field);
    }
};

}  // namespace

void apply_env_overrides(Config& config, const EnvMap& env) {
    // Order matters: where two keys set one field, the later one wins.
    const Overrides o{env, config};
    o.text("DATA_PATH", config.data_glob);
    o.text("DATA_GLOB", config.data_glob);
    o.text("DATA_LIST", config.data_list);
    o.text("DATA_URL_LIST", config.data_list);
    o.text("TEXT_FIELD", config.text_field);
    o.number("VOCAB_SIZE", config.vocab_size);
    o.number("MIN_FREQ", config.min_freq);
    o.number("MIN_PAIR_FREQ", config.min_pair_freq);
    o.trainer("TRAINER", config.trainer);
    o.trainer("TRAINER_KIND", config.trainer);
    o.number("CHUNK_FILES", config.chunk_files);
    o.number("CHUNK_DOCS", config.chunk_docs);
    o.number("RECORDS_PER_CHUNK", config.records_per_chunk);
    o.number("QUEUE_CAPACITY", config.queue_capacity);
    o.number("TOP_K", config.top_k);
    o.number("MAX_CHARS_PER_DOC", config.max_chars_per_doc);
    o.number("MAX_TOKEN_LENGTH", config.max_token_length);
    o.number("THREADS", config.threads);
    o.number("MAX_MEMORY_MB", config.max_memory_mb);
    o.number("PAIR_MAX_ENTRIES", config.pair_max_entries);
    o.text("OUTPUT_JSON", config.output_json);
    o.text("OUTPUT_VOCAB", config.output_vocab);
    o.text("OUTPUT_MERGES", config.output_merges);
    o.text("UNK_TOKEN", config.unk_token);
    o.text("CHUNK_DIR", config.chunk_dir);
    o.number("DOWNLOAD_TIMEOUT", config.download_timeout_seconds);
    o.boolean("RESUME", config.resume);
    o.number("PROGRESS_INTERVAL", config.progress_interval_ms);
    o.number("PROGRESS_INTERVAL_MS", config.progress_interval_ms);
    o.text("WORDPIECE_CONTINUING_PREFIX", config.wordpiece_continuing_prefix);
    o.boolean("PRESCAN_RECORDS", config.prescan_records);
    o.boolean("PRESCAN", config.prescan_records);
    o.number("UNIGRAM_EM_ITERS", config.unigram_em_iters);
    o.number("UNIGRAM_SEED_MULTIPLIER", config.unigram_seed_multiplier);
    o.real("UNIGRAM_PRUNE_RATIO", config.unigram_prune_ratio);
    o.list("SPECIAL_TOKENS", config.special_tokens);
}
