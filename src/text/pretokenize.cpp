// List-returning form of the pre-tokenizer, and its cuts written as the
// regular expressions that tokenizer.json carries for other readers.
#include "text/pretokenize.hpp"

#include <cstdio>

std::vector<std::string> pretokenize(std::string_view text) {
    std::vector<std::string> out;
    std::string scratch;
    for_each_pretoken(text, scratch, [&](std::string_view t) { out.emplace_back(t); });
    return out;
}

namespace {

// The whitespace set as a character class, derived from is_whitespace_codepoint
// itself so the expression cannot drift from the rule. Ranges of two or more
// code points are written as ranges.
std::string whitespace_class(bool negated) {
    std::string out = negated ? "[^" : "[";
    char hex[16];
    auto add = [&](std::uint32_t cp) {
        std::snprintf(hex, sizeof hex, "\\x{%X}", cp);
        out += hex;
    };
    constexpr std::uint32_t kLastCodePoint = 0x10FFFF;
    for (std::uint32_t cp = 0; cp <= kLastCodePoint; ++cp) {
        if (!is_whitespace_codepoint(cp)) continue;
        std::uint32_t last = cp;
        while (last < kLastCodePoint && is_whitespace_codepoint(last + 1)) ++last;
        add(cp);
        if (last > cp) {
            out += '-';
            add(last);
        }
        cp = last;
    }
    out += ']';
    return out;
}

}  // namespace

const std::string& whitespace_run_pattern() {
    static const std::string pattern = whitespace_class(false) + "+";
    return pattern;
}

const std::string& pretoken_pattern() {
    static const std::string pattern = [] {
        const std::string ws = whitespace_class(false);
        return ws + "*" + whitespace_class(true) + "+|" + ws + "+";
    }();
    return pattern;
}
