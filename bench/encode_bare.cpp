// Bare single-thread encoding speed: the documents of one corpus file are read
// into memory first, then only encoding is timed. The reference figure for
// the end-to-end corpus-tokenization benchmark (bench/tokenize_bench.py).
// Usage: encode_bare TOKENIZER_JSON CORPUS_FILE  -> one JSON line on stdout.
#include <chrono>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "readers/text_records.hpp"
#include "tokenizer/encoder.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: encode_bare TOKENIZER_JSON CORPUS_FILE\n");
        return 2;
    }
    skeinwork::tokenize::TokenizerEncoder encoder;
    std::string error;
    if (!encoder.load(argv[1], error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::vector<std::string> docs;
    std::uint64_t text_bytes = 0;
    if (!for_each_text_record(argv[2], "text", [&](std::string_view text) {
            docs.emplace_back(text);
            text_bytes += text.size();
        }, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    const std::uint64_t file_bytes = std::filesystem::file_size(argv[2]);

    skeinwork::tokenize::PieceCache cache;
    cache.set_limit(50000);  // as SkeinworkTokenize with its default limit
    cache.reserve(50000);
    std::vector<std::uint32_t> ids;
    ids.reserve(1 << 20);
    std::uint64_t tokens = 0;
    timespec cpu_start{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu_start);
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& doc : docs) {
        encoder.encode_text_append(doc, cache, ids);
        if (cache.size() > 50000) cache.clear();
        if (ids.size() >= (1u << 20)) {
            tokens += ids.size();
            ids.clear();
        }
    }
    tokens += ids.size();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    timespec cpu_end{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu_end);
    const double cpu_seconds =
        static_cast<double>(cpu_end.tv_sec - cpu_start.tv_sec) + (cpu_end.tv_nsec - cpu_start.tv_nsec) / 1e9;
    std::printf("{\"file\": \"%s\", \"docs\": %zu, \"tokens\": %llu, \"seconds\": %.4f, \"file_mb_per_s\": %.3f, "
                "\"text_mb_per_s\": %.3f, \"tokens_per_s\": %.1f, \"cpu_seconds\": %.4f, \"file_mb_per_cpu_s\": %.3f, "
                "\"tokens_per_cpu_s\": %.1f}\n",
                argv[2], docs.size(), static_cast<unsigned long long>(tokens), seconds, file_bytes / 1e6 / seconds,
                text_bytes / 1e6 / seconds, tokens / seconds, cpu_seconds, file_bytes / 1e6 / cpu_seconds,
                tokens / cpu_seconds);
    return 0;
}
