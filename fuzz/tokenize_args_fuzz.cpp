// Fuzz target: the SkeinworkTokenize command line, one argument per
// NUL-separated piece of the input.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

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
    (void)skeinwork::tokenize::parse_command_line(static_cast<int>(args.size()), argv.data(), parsed);
    for (const auto& a : args) {
        std::uint64_t u = 0;
        std::size_t s = 0;
        (void)skeinwork::tokenize::parse_u64_arg(a, u);
        (void)skeinwork::tokenize::parse_size_arg(a, s);
    }
    return 0;
}
