// Fuzz target: the SkeinworkTokenize command line, one argument per
// NUL-separated piece of the input.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "config/tokenize_args.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args{"SkeinworkTokenize"};
    std::string current;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    if (!current.empty()) args.push_back(current);
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);

    skeinwork::tokenize::Args parsed;
    const auto outcome =
        skeinwork::tokenize::parse_command_line(static_cast<int>(args.size()), argv.data(), parsed);
    if (outcome == skeinwork::tokenize::ParseOutcome::run &&
        (parsed.threads > kMaxThreads || parsed.max_tokens_per_shard == 0)) {
        __builtin_trap();
    }
    return 0;
}
