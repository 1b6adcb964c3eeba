// Times byte-level BPE training to a 32k vocabulary from a synthetic table of
// about a million distinct words and reports the peak resident memory.
//
//   train_bpe_bench [distinct_words] [vocab_size] [output_dir]
//
// With output_dir the trained tokenizer.json, vocab.json and merges.txt are
// written there as well.
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "text/byte_level.hpp"
#include "train/artifact_writers.hpp"
#include "trainers/bpe_backends.hpp"

namespace {

// Processor time of the whole process, which unlike the wall clock does not
// grow when other work shares the machine.
double cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Peak resident set size in MiB as the kernel reports it (VmHWM).
double peak_rss_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    }
    return -1.0;
}

double current_rss_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    }
    return -1.0;
}

// Lets the peak measured after training reflect training alone (plus the
// table it reads), not the construction of the table.
void reset_peak_rss() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

// Words made of 1 to 4 syllables, about a third with a leading space as the
// pre-tokenizer produces them; counts fall off like a Zipf law over the order
// in which words are first drawn.
WordCountMap make_table(std::size_t distinct) {
    const char* onsets[] = {"", "b", "c", "d", "f", "g", "h", "j", "k", "l", "m", "n", "p", "qu", "r",
                            "s", "t", "v", "w", "x", "y", "z", "th", "st", "br", "ch", "sh", "pl", "tr"};
    const char* vowels[] = {"a", "e", "i", "o", "u", "y", "ai", "ea", "ou", "io", "ee", "oo"};
    const char* codas[] = {"", "", "n", "r", "s", "t", "l", "m", "ng", "ck", "st", "rd"};
    const auto table = build_byte_to_unicode_str(build_byte_to_unicode_cp());
    std::mt19937_64 rng(2024);
    WordCountMap counts;
    counts.reserve(distinct);
    std::string word;
    std::string encoded;
    std::uint64_t rank = 0;
    while (counts.size() < distinct) {
        word.clear();
        if (rng() % 3 == 0) word.push_back(' ');
        const int syllables = 1 + static_cast<int>(rng() % 4);
        for (int s = 0; s < syllables; ++s) {
            word += onsets[rng() % std::size(onsets)];
            word += vowels[rng() % std::size(vowels)];
            word += codas[rng() % std::size(codas)];
        }
        if (rng() % 50 == 0) word += std::to_string(rng() % 1000);
        encoded.clear();
        byte_level_encode_append(word, table, encoded);
        auto it = counts.find(std::string_view(encoded));
        if (it != counts.end()) {
            it.value() += 1;
        } else {
            ++rank;
            counts.emplace(encoded, 2 + 5000000 / rank);
        }
    }
    return counts;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t distinct = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    const std::uint64_t vocab_size = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 32000;
    const std::string out_dir = argc > 3 ? argv[3] : "";

    const auto t0 = std::chrono::steady_clock::now();
    WordCountMap counts = make_table(distinct);
    const std::size_t table_words = counts.size();
    const auto t1 = std::chrono::steady_clock::now();
    const double table_rss = current_rss_mib();
    reset_peak_rss();
    const double cpu_before = cpu_seconds();

    Config config;
    config.vocab_size = vocab_size;
    config.min_freq = 2;
    config.min_pair_freq = 2;
    TrainArtifacts artifacts;
    std::string err;
    if (!train_backend_byte_bpe(config, std::move(counts), artifacts, err)) {
        std::fprintf(stderr, "training failed: %s\n", err.c_str());
        return 1;
    }
    const auto t2 = std::chrono::steady_clock::now();
    const double cpu_training = cpu_seconds() - cpu_before;
    const double peak = peak_rss_mib();

    if (!out_dir.empty()) {
        config.output_json = out_dir + "/tokenizer.json";
        config.output_vocab = out_dir + "/vocab.json";
        config.output_merges = out_dir + "/merges.txt";
        if (!write_trained_tokenizer(config, artifacts, err)) {
            std::fprintf(stderr, "%s\n", err.c_str());
            return 1;
        }
    }
    const auto t3 = std::chrono::steady_clock::now();

    auto seconds = [](auto a, auto b) { return std::chrono::duration<double>(b - a).count(); };
    std::printf("distinct words:        %zu\n", table_words);
    std::printf("vocabulary / merges:   %zu / %zu\n", artifacts.vocab.size(), artifacts.merges.size());
    std::printf("table build seconds:   %.2f\n", seconds(t0, t1));
    std::printf("training seconds:      %.2f (processor %.2f)\n", seconds(t1, t2), cpu_training);
    if (!out_dir.empty()) std::printf("writing seconds:       %.2f\n", seconds(t2, t3));
    std::printf("RSS with table (MiB):  %.1f\n", table_rss);
    std::printf("peak RSS during training (MiB): %.1f\n", peak);
    return 0;
}
