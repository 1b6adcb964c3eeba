// The whitespace-attaching pre-tokenizer shared by training and encoding:
// a run of whitespace goes to the front of the word after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "text/scan.hpp"
#include "text/utf8.hpp"

std::vector<std::string> pretokenize(std::string_view text);

// Calls visit(std::string_view pretoken) for every pre-token in text order.
// Pre-tokens are views into text when it is well-formed UTF-8 and are rebuilt
// (re-encoded) in scratch otherwise, so the hot loops allocate nothing per token.
template <class Visit>
void for_each_pretoken(std::string_view text, std::string& scratch, Visit&& visit) {
    for_each_pretoken_span(text, [&](std::string_view token, bool clean) {
        if (clean) {
            visit(token);
        } else {
            reencode_utf8(token, scratch);
            visit(std::string_view(scratch));
        }
    });
}

// The same cuts as regular expressions (Oniguruma syntax), written into
// tokenizer.json so that other readers of the file split text where we do.
// A run of whitespace of our set:
const std::string& whitespace_run_pattern();
// One pre-token: whitespace, then a word; or whitespace alone at the end.
const std::string& pretoken_pattern();
