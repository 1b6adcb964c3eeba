// The whitespace-attaching pre-tokenizer shared by training and encoding:
// a run of whitespace goes to the front of the word after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "text/utf8.hpp"

std::vector<std::string> pretokenize(std::string_view text);

// Calls visit(std::string_view pretoken) for every pre-token in text order.
// Pre-tokens are views into text when it is well-formed UTF-8 and are rebuilt
// (re-encoded) in scratch otherwise, so the hot loops allocate nothing per token.
template <class Visit>
void for_each_pretoken(std::string_view text, std::string& scratch, Visit&& visit) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t pos = 0;
    std::size_t token_start = 0;
    bool in_word = false;
    bool dirty = false;
    auto emit = [&](std::size_t end) {
        std::string_view token = text.substr(token_start, end - token_start);
        if (dirty) {
            reencode_utf8(token, scratch);
            visit(std::string_view(scratch));
        } else {
            visit(token);
        }
        token_start = end;
        dirty = false;
    };
    while (pos < n) {
        const std::size_t start = pos;
        const unsigned char b = p[pos];
        if (b < 0x80) {  // ASCII fast path
            ++pos;
            if ((b >= 0x09 && b <= 0x0D) || b == 0x20) {
                if (in_word) {
                    emit(start);
                    in_word = false;
                }
            } else {
                in_word = true;
            }
            continue;
        }
        std::uint32_t cp = 0;
        next_codepoint(text, pos, cp);
        const bool clean = reencodes_identically(text, start, pos, cp);
        if (is_whitespace_codepoint(cp)) {
            if (in_word) {
                emit(start);
                in_word = false;
            }
        } else {
            in_word = true;
        }
        dirty = dirty || !clean;
    }
    if (token_start < n) emit(n);
}
