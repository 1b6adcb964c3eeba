// Text helpers the WordPiece and Unigram algorithms share: a piece as the
// splitting functions re-encode it, and its code-point boundaries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "text/utf8.hpp"

namespace skeinwork::tokenize::detail {

// Code-point boundaries of a well-formed (re-encoded) text: offsets[k] is the
// byte offset of code point k, offsets.back() the length.
inline void codepoint_offsets(std::string_view text, std::vector<std::uint32_t>& offsets) {
    offsets.clear();
    std::size_t pos = 0;
    std::uint32_t cp = 0;
    offsets.push_back(0);
    while (next_codepoint(text, pos, cp)) offsets.push_back(static_cast<std::uint32_t>(pos));
}

// The text as the splitting functions would re-encode it; a view of the input
// when that changes nothing.
inline std::string_view reencoded(std::string_view piece, std::string& buffer) {
    std::size_t pos = 0;
    std::uint32_t cp = 0;
    while (pos < piece.size()) {
        const std::size_t start = pos;
        next_codepoint(piece, pos, cp);
        if (!reencodes_identically(piece, start, pos, cp)) {
            reencode_utf8(piece, buffer);
            return buffer;
        }
    }
    return piece;
}

}  // namespace skeinwork::tokenize::detail
