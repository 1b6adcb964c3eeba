// A small JSON scanner that finds one string field in a document without
// building a tree: string decoding, value skipping and field lookup.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The six ASCII bytes the scanner treats as whitespace.
inline bool is_json_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline void skip_json_whitespace(std::string_view text, std::size_t& pos) {
    while (pos < text.size() && is_json_space(text[pos])) ++pos;
}

// First '"' or '\\' in [p, end), or end.
const char* find_json_string_special(const char* p, const char* end);

// Decodes the string literal starting at text[pos] (which must be '"') into
// out and leaves pos just past its closing quote. Unknown escapes stand for the
// escaped byte; a high surrogate escape directly followed by a low one is
// combined, any other surrogate is kept as its three-byte form. Raw bytes,
// control bytes included, are copied unchanged. False when the text ends
// before the closing quote or a \u escape lacks four hex digits.
[[nodiscard]] bool parse_json_string(std::string_view text, std::size_t& pos, std::string& out);

// Steps over one value at pos (leading whitespace allowed). Strings must be
// well formed; objects and arrays are matched with one depth counter, bracket
// kinds not distinguished; anything else runs to the next ',', ']', '}' or
// whitespace. Iterative: nesting depth costs no stack.
[[nodiscard]] bool skip_json_value(std::string_view text, std::size_t& pos);

// Finds the first key equal to field among the keys met while scanning line
// (values of other keys are skipped whole, so nested keys are not seen) and
// decodes its string value into out. False when the key is missing, its value
// is not a string, or the line is malformed before the value ends.
[[nodiscard]] bool extract_json_field(std::string_view line, std::string_view field, std::string& out);

// Allocation-free forms for the hot path: the decoded string is a view into
// text when it holds no escapes, else into scratch, which is working storage
// (its size is not the value's and it only ever grows). The view stays valid
// while text and scratch are unchanged.
[[nodiscard]] bool scan_json_string(std::string_view text, std::size_t& pos, std::string& scratch,
                                    std::string_view& value);
[[nodiscard]] bool skip_json_string(std::string_view text, std::size_t& pos);
[[nodiscard]] bool find_json_field(std::string_view line, std::string_view field, std::string& key_scratch,
                                   std::string& value_scratch, std::string_view& value);
