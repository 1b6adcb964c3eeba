// Allocation-free whitespace word splitting for the hot loops.
#pragma once

#include <string>
#include <string_view>

#include "text/scan.hpp"
#include "text/utf8.hpp"

// Calls visit(std::string_view word) for every maximal run of non-whitespace
// code points, re-encoded. Words are views into text when the input is
// well-formed; otherwise they are rebuilt in scratch. Allocates nothing per word.
template <class Visit>
void for_each_whitespace_word(std::string_view text, std::string& scratch, Visit&& visit) {
    for_each_whitespace_span(text, [&](std::string_view word, bool clean) {
        if (clean) {
            visit(word);
        } else {
            reencode_utf8(word, scratch);
            visit(std::string_view(scratch));
        }
    });
}
