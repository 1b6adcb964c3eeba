// Lenient UTF-8 decoding and encoding, code-point counting and truncation,
// the whitespace set and word / code-point splitting shared by every pipeline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Decodes one code point at pos and advances pos past it. Malformed input never
// fails: a byte that cannot start a sequence (or whose sequence runs past the
// end) decodes to U+FFFD and consumes one byte. Returns false only at the end.
inline bool next_codepoint(std::string_view text, std::size_t& pos, std::uint32_t& cp) {
    const std::size_t n = text.size();
    if (pos >= n) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + pos;
    const std::uint32_t b = p[0];
    if (b < 0x80) {
        cp = b;
        pos += 1;
    } else if ((b & 0xE0) == 0xC0 && pos + 1 < n) {
        cp = ((b & 0x1F) << 6) | (p[1] & 0x3Fu);
        pos += 2;
    } else if ((b & 0xF0) == 0xE0 && pos + 2 < n) {
        cp = ((b & 0x0F) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
        pos += 3;
    } else if ((b & 0xF8) == 0xF0 && pos + 3 < n) {
        cp = ((b & 0x07) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
        pos += 4;
    } else {
        cp = 0xFFFD;
        pos += 1;
    }
    return true;
}

// Writes the UTF-8 form of cp into out (at least 4 bytes) and returns its
// length. No range check: surrogates and values up to 0x1FFFFF round-trip.
inline std::size_t encode_utf8(std::uint32_t cp, char* out) {
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

inline void append_utf8(std::uint32_t cp, std::string& out) {
    char buf[4];
    out.append(buf, encode_utf8(cp, buf));
}

// True when the code point decoded from text[start, end) re-encodes to exactly
// those bytes, so a slice of the input can stand for the re-encoded text.
inline bool reencodes_identically(std::string_view text, std::size_t start, std::size_t end,
                                  std::uint32_t cp) {
    // next_codepoint took the length from the lead byte, so the bytes re-encode
    // to themselves exactly when every continuation byte is 10xxxxxx and the
    // code point needs that many bytes (encode_utf8 has no range check).
    const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + start;
    const auto cont = [p](std::size_t i) { return (p[i] & 0xC0) == 0x80; };
    switch (end - start) {
        case 1: return p[0] < 0x80;
        case 2: return cont(1) && cp >= 0x80;
        case 3: return cont(1) && cont(2) && cp >= 0x800;
        case 4: return cont(1) && cont(2) && cont(3) && cp >= 0x10000;
        default: return false;
    }
}

// The only word boundary of the system: 25 code points.
inline bool is_whitespace_codepoint(std::uint32_t cp) {
    if (cp < 0x80) return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20;
    switch (cp) {
        case 0x85: case 0xA0: case 0x1680: case 0x180E:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

std::string truncate_utf8(std::string_view text, std::size_t max_chars);
std::size_t utf8_char_count(std::string_view text);

// Where text's length in code points stands against min_chars and max_chars
// (0: no upper limit). A code point takes one to four bytes, so the byte
// count alone settles both for nearly every document, and the code points are
// counted only when it does not.
enum class Utf8Length { too_short, fits, too_long };
inline Utf8Length check_utf8_length(std::string_view text, std::uint64_t min_chars, std::uint64_t max_chars) {
    if (text.size() / 4 >= min_chars && (max_chars == 0 || text.size() <= max_chars)) return Utf8Length::fits;
    const std::uint64_t n = utf8_char_count(text);
    if (n < min_chars) return Utf8Length::too_short;
    return max_chars != 0 && n > max_chars ? Utf8Length::too_long : Utf8Length::fits;
}
std::vector<std::string> split_codepoints(std::string_view text);
std::vector<std::string> split_whitespace_words(std::string_view text);

inline bool starts_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}
inline bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Re-encodes text code point by code point into out (cleared first).
void reencode_utf8(std::string_view text, std::string& out);

namespace skeinwork::tokenize {
using ::append_utf8;
using ::ends_with;
using ::split_whitespace_words;
using ::starts_with;
inline std::vector<std::string> split_codepoints_utf8(std::string_view text) {
    return ::split_codepoints(text);
}
using ::check_utf8_length;
using ::Utf8Length;
namespace detail {
using ::utf8_char_count;
}  // namespace detail
}  // namespace skeinwork::tokenize
