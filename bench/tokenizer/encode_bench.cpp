// Single-threaded encoding throughput of a loaded tokenizer.json over a text
// file (one document per line): the first pass with an empty cache, the warm
// passes after it, the model alone on every distinct piece (byte-level BPE),
// and whitespace-free 1 MB pieces.
//   encode_bench TOKENIZER_JSON TEXT_FILE [MIN_MB]
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <tsl/robin_set.h>

#include "text/scan.hpp"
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
    std::vector<std::uint32_t> ids;
    ids.reserve(1 << 20);
    // One pass with an empty cache, as a corpus's first documents meet it.
    {
        PieceCache first;
        std::size_t first_bytes = 0;
        const double f0 = thread_cpu_seconds();
        for (const auto doc : docs) {
            ids.clear();
            enc.encode_text_append(doc, first, ids);
            first_bytes += doc.size() + 1;
        }
        const double s = thread_cpu_seconds() - f0;
        std::printf("first pass, empty cache: %.1f MB/s cpu (%.3fs for %.1f MB)\n",
                    static_cast<double>(first_bytes) / 1e6 / s, s, static_cast<double>(first_bytes) / 1e6);
    }
    // The model alone on every distinct piece that is not a whole token, by
    // length: the work of the pieces a cache misses, without the cache.
    if (enc.model_name() == "BPE" && !enc.vocabulary().whitespace_pretokenizer) {
        tsl::robin_set<std::string_view> seen;
        std::vector<std::string_view> by_class[3];
        for (const auto doc : docs) {
            for_each_pretoken_span(doc, [&](std::string_view piece, bool) {
                if (!seen.insert(piece).second) return;
                std::span<const std::uint32_t> whole;
                if (enc.bpe().whole_tokens.find(skeinwork::tokenize::detail::make_piece_key(piece), whole)) return;
                by_class[piece.size() <= 16 ? 0 : piece.size() <= 48 ? 1 : 2].push_back(piece);
            });
        }
        const char* names[3] = {"1-16 bytes", "17-48 bytes", "over 48"};
        skeinwork::tokenize::detail::EncodeScratch scratch;
        for (int c = 0; c < 3; ++c) {
            std::size_t piece_bytes = 0;
            std::size_t piece_tokens = 0;
            const double p0 = thread_cpu_seconds();
            for (const auto piece : by_class[c]) {
                enc.bpe().encode_raw_bytes(piece, enc.vocabulary(), scratch);
                piece_bytes += piece.size();
                piece_tokens += scratch.result.size();
            }
            const double s = thread_cpu_seconds() - p0;
            std::printf("  cold pieces %-11s: %8zu pieces %6.1f MB %.3fs cpu (%.1f MB/s, %.0f ns/piece) tokens=%zu\n",
                        names[c], by_class[c].size(), static_cast<double>(piece_bytes) / 1e6, s,
                        static_cast<double>(piece_bytes) / 1e6 / s,
                        s * 1e9 / static_cast<double>(std::max<std::size_t>(by_class[c].size(), 1)), piece_tokens);
        }
    }
    // Repeat the file until at least min_mb have been encoded; the cache stays
    // warm across passes as it would across a corpus.
    PieceCache cache;
    cache.reserve(65536);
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
