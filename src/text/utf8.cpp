// Out-of-line UTF-8 helpers: truncation, counting and the list-returning splitters.
#include "text/utf8.hpp"

#include <cstdint>
#include <cstring>

#include "text/words.hpp"

std::string truncate_utf8(std::string_view text, std::size_t max_chars) {
    if (max_chars == 0) return std::string(text);
    std::size_t pos = 0;
    std::size_t count = 0;
    std::uint32_t cp = 0;
    while (pos < text.size() && count < max_chars) {
        const std::size_t before = pos;
        if (!next_codepoint(text, pos, cp) || pos == before) break;
        ++count;
    }
    return std::string(text.substr(0, pos));
}

std::size_t utf8_char_count(std::string_view text) {
    // next_codepoint takes a sequence's length from its lead byte alone (a
    // byte that cannot lead, or a sequence the end cuts short, is one step),
    // so counting needs no decoding, and ASCII goes eight bytes at a time.
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t pos = 0;
    std::size_t count = 0;
    while (pos < n) {
        if (pos + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, p + pos, sizeof word);
            if ((word & 0x8080808080808080ull) == 0) {
                pos += 8;
                count += 8;
                continue;
            }
        }
        const unsigned b = p[pos];
        std::size_t length = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
        if (pos + length > n) length = 1;
        pos += length;
        ++count;
    }
    return count;
}

void reencode_utf8(std::string_view text, std::string& out) {
    out.clear();
    out.reserve(text.size() + 8);
    std::size_t pos = 0;
    std::uint32_t cp = 0;
    while (next_codepoint(text, pos, cp)) append_utf8(cp, out);
}

std::vector<std::string> split_codepoints(std::string_view text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    std::uint32_t cp = 0;
    while (next_codepoint(text, pos, cp)) {
        std::string s;
        append_utf8(cp, s);
        out.push_back(std::move(s));
    }
    return out;
}

std::vector<std::string> split_whitespace_words(std::string_view text) {
    std::vector<std::string> out;
    std::string scratch;
    for_each_whitespace_word(text, scratch, [&](std::string_view w) { out.emplace_back(w); });
    return out;
}
