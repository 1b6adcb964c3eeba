// Escaping of byte strings for the body of a JSON string literal.
#pragma once

#include <string>
#include <string_view>

// Returns the escaped body (no surrounding quotes). Bytes 0x20 and above,
// including every non-ASCII byte, pass through unchanged.
std::string json_escape(std::string_view text);

// Appends the escaped body of text to out; the writers use this form.
void json_escape_append(std::string_view text, std::string& out);

namespace skeinwork::tokenize {
using ::json_escape;
}  // namespace skeinwork::tokenize
