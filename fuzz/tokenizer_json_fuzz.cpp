// Fuzz target: the tokenizer.json reader on an arbitrary document.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tokenizer/tokenizer_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace skeinwork::tokenize;
    TokenizerData parsed;
    const bool ok = detail::parse_tokenizer_json_content(std::string_view(reinterpret_cast<const char*>(data), size),
                                                         parsed);
    if (ok && parsed.vocab.empty()) __builtin_trap();
    return 0;
}
