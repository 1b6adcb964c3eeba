// The corpus-to-ids loop behind tokenize_inputs_to_torch, single-threaded: a
// first pass with an empty piece cache, then the best of the warm passes.
// Reports thread CPU time.
//   corpus_tokens_bench TOKENIZER_JSON CORPUS.jsonl [PASSES]
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "shards/corpus_tokens.hpp"
#include "tokenizer/encoder.hpp"

namespace {

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: corpus_tokens_bench TOKENIZER_JSON CORPUS.jsonl [PASSES]\n");
        return 2;
    }
    const int passes = argc > 3 ? std::max(2, std::atoi(argv[3])) : 8;
    skeinwork::tokenize::TokenizerEncoder encoder;
    std::string error;
    if (!encoder.load(argv[1], error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    skeinwork::tokenize::PieceCache cache;
    double first = 0, best = 1e30;
    std::size_t ids = 0, docs = 0;
    for (int pass = 0; pass < passes; ++pass) {
        skeinwork::tokenize::CorpusTokens out;
        const double t0 = thread_cpu_seconds();
        if (!skeinwork::tokenize::tokenize_inputs(encoder, cache, {argv[2]}, "text", 1, 20000, "", "", "", out,
                                                  error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        const double s = thread_cpu_seconds() - t0;
        if (pass == 0) first = s;
        else best = std::min(best, s);
        ids = out.token_ids.size();
        docs = out.doc_lengths.size();
    }
    std::printf("%zu documents, %zu ids: first pass %.1f ms, warm best of %d %.1f ms (thread CPU)\n", docs, ids,
                first * 1e3, passes - 1, best * 1e3);
    return 0;
}
