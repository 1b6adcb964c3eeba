// Single-threaded encoding throughput of a loaded tokenizer.json over a text
// file (one document per line), plus whitespace-free 1 MB pieces.
//   encode_bench TOKENIZER_JSON TEXT_FILE [MIN_MB]
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/encoder.hpp"

using skeinwork::tokenize::PieceCache;
using skeinwork::tokenize::TokenizerEncoder;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// CPU time of this thread: on a shared machine wall time mostly measures the neighbours.
double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::string random_piece(const std::vector<std::string>& alphabet, std::size_t bytes, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::string out;
    while (out.size() < bytes) out += alphabet[rng() % alphabet.size()];
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: encode_bench TOKENIZER_JSON TEXT_FILE [MIN_MB]\n");
        return 2;
    }
    const double min_mb = argc > 3 ? std::atof(argv[3]) : 100.0;
    TokenizerEncoder enc;
    std::string error;
    auto t0 = std::chrono::steady_clock::now();
    if (!enc.load(argv[1], error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    const double load_s = seconds_since(t0);
    const std::string text = skeinwork::tokenize::read_file_all(argv[2]);
    std::vector<std::string_view> docs;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        if (end > pos) docs.emplace_back(text.data() + pos, end - pos);
        pos = end + 1;
    }
    // Repeat the file until at least min_mb have been encoded; the cache stays
    // warm across passes as it would across a corpus.
    PieceCache cache;
    cache.reserve(65536);
    std::vector<std::uint32_t> ids;
    ids.reserve(1 << 20);
    std::size_t bytes = 0;
    std::size_t tokens = 0;
    t0 = std::chrono::steady_clock::now();
    double c0 = thread_cpu_seconds();
    while (static_cast<double>(bytes) < min_mb * 1e6) {
        for (const auto doc : docs) {
            ids.clear();
            enc.encode_text_append(doc, cache, ids);
            tokens += ids.size();
            bytes += doc.size() + 1;
        }
    }
    const double enc_s = seconds_since(t0);
    const double enc_cpu = thread_cpu_seconds() - c0;
    std::printf("%s model=%s vocab=%zu load=%.2fs corpus=%.0fMB %.1f MB/s cpu (%.1f MB/s wall) tokens=%zu "
                "bytes/token=%.2f cache=%zu\n",
                argv[1], enc.model_name().c_str(), enc.vocab_size(), load_s, static_cast<double>(bytes) / 1e6,
                static_cast<double>(bytes) / 1e6 / enc_cpu, static_cast<double>(bytes) / 1e6 / enc_s, tokens, static_cast<double>(bytes) / static_cast<double>(tokens),
                cache.size());

    // Whitespace-free 1 MB pieces, encoded cold (fresh cache each time).
    const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
        {"dna", {"A", "C", "G", "T"}},
        {"base64", {"A", "b", "Z", "q", "0", "7", "+", "/", "x", "K", "m", "3", "e", "R", "t", "9"}},
        {"cjk", {"\xE4\xB8\xAD", "\xE6\x96\x87", "\xE5\xAD\x97", "\xE6\x9C\xAC", "\xE8\xAA\x9E", "\xE4\xBA\xBA"}},
        {"repeat", {"ab"}},
        {"one-char", {"a"}},
    };
    for (const auto& [name, alphabet] : cases) {
        for (const std::size_t size : {std::size_t{1} << 18, std::size_t{1} << 20}) {
            const std::string piece = random_piece(alphabet, size, 11);
            PieceCache cold;
            ids.clear();
            c0 = thread_cpu_seconds();
            enc.encode_text_append(piece, cold, ids);
            const double s = thread_cpu_seconds() - c0;
            std::printf("  whitespace-free %-7s %5zu KB: %.3fs cpu (%.1f MB/s) tokens=%zu\n", name, size >> 10, s,
                        static_cast<double>(size) / 1e6 / s, ids.size());
        }
    }
    return 0;
}
