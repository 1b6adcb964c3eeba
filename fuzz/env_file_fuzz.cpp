// Fuzz target: the .env reader, the overrides it feeds into a configuration,
// and the value conversions on every value read.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "config/convert.hpp"
#include "config/env_file.hpp"
#include "scratch_file.hpp"

namespace {

const std::string& scratch_path() {
    static const std::string path = [] {
        std::string p = make_scratch_file(".env");
        remove_at_exit(p);
        return p;
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    write_scratch_file(scratch_path(), data, size);
    const EnvMap env = read_env_file(scratch_path());
    for (const auto& [key, value] : env) {
        if (trim_ascii_whitespace(key).size() != key.size()) __builtin_trap();
        std::uint64_t u = 0;
        double d = 0;
        bool b = false;
        std::vector<std::string> list;
        if (parse_number(value, u) && value.find_first_not_of("0123456789") != std::string::npos) __builtin_trap();
        (void)parse_real(value, d);
        (void)parse_env_bool(value, b);
        if (parse_env_list(value, list)) {
            for (const auto& item : list) {
                if (item.empty()) __builtin_trap();
            }
        }
        (void)ascii_lower(value);
    }
    Config config;
    (void)apply_env_overrides(config, env);
    if (config.threads > kMaxThreads || config.unigram_em_iters > kMaxUnigramEmIters) __builtin_trap();
    skeinwork::tokenize::Args args;
    skeinwork::tokenize::fill_from_env(args, env);
    return 0;
}
