// List-returning form of the pre-tokenizer, for tests and callers that want it.
#include "text/pretokenize.hpp"

std::vector<std::string> pretokenize(std::string_view text) {
    std::vector<std::string> out;
    std::string scratch;
    for_each_pretoken(text, scratch, [&](std::string_view t) { out.emplace_back(t); });
    return out;
}
