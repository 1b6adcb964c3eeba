// The two text scanners every pipeline cuts text with, in their raw form: they
// hand out slices of the input together with whether the slice is well-formed
// (re-encodes to itself). Training and encoding share them so that a tokenizer
// splits text exactly as it was trained.
#pragma once

#include <bit>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <string_view>

#include "text/utf8.hpp"

namespace text_scan {

// 0: ASCII non-whitespace, 1: ASCII whitespace, 2: a byte that starts or
// continues a multi-byte sequence (decoded on the slow path).
inline constexpr struct ByteClasses {
    unsigned char cls[256];
    constexpr ByteClasses() : cls() {
        for (int b = 0; b < 256; ++b) cls[b] = b >= 0x80 ? 2 : 0;
        for (int b = 0x09; b <= 0x0D; ++b) cls[b] = 1;
        cls[0x20] = 1;
    }
} kByteClasses{};

// Advances pos over whitespace (want_space) or non-whitespace code points,
// clearing clean when one of them does not re-encode to its own bytes.
template <bool want_space>
inline void skip_run(std::string_view text, std::size_t& pos, bool& clean) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    constexpr unsigned char ascii_class = want_space ? 1 : 0;
    while (pos < n) {
        if constexpr (!want_space) {
            // Eight bytes at a time: stop at the first byte below 0x21 (ASCII
            // whitespace or a control) or at or above 0x80. The lowest flagged
            // byte is exact because no borrow reaches it from below.
            if (pos + 8 <= n) {
                std::uint64_t x;
                std::memcpy(&x, p + pos, 8);
                const std::uint64_t high = 0x8080808080808080ull;
                const std::uint64_t stop = ((x - 0x2121212121212121ull) & ~x & high) | (x & high);
                if (stop == 0) {
                    pos += 8;
                    continue;
                }
                if constexpr (std::endian::native == std::endian::little) {
                    pos += static_cast<std::size_t>(std::countr_zero(stop) >> 3);
                }
            }
        }
        const unsigned char c = kByteClasses.cls[p[pos]];
        if (c == ascii_class) {
            ++pos;
            continue;
        }
        if (c != 2) return;
        std::size_t next = pos;
        std::uint32_t cp = 0;
        next_codepoint(text, next, cp);
        if (is_whitespace_codepoint(cp) != want_space) return;
        clean = clean && reencodes_identically(text, pos, next, cp);
        pos = next;
    }
}

}  // namespace text_scan

// Calls visit(std::string_view span, bool clean) for every pre-token: a run of
// whitespace followed by the word after it, or trailing whitespace on its own.
template <class Visit>
void for_each_pretoken_span(std::string_view text, Visit&& visit) {
    std::size_t pos = 0;
    std::size_t token_start = 0;
    bool clean = true;
    while (pos < text.size()) {
        text_scan::skip_run<true>(text, pos, clean);
        const std::size_t word_start = pos;
        text_scan::skip_run<false>(text, pos, clean);
        if (pos == word_start || pos == text.size()) break;
        visit(text.substr(token_start, pos - token_start), clean);
        token_start = pos;
        clean = true;
    }
    if (token_start < text.size()) visit(text.substr(token_start), clean);
}

// Calls visit(std::string_view span, bool clean) for every maximal run of
// non-whitespace code points.
template <class Visit>
void for_each_whitespace_span(std::string_view text, Visit&& visit) {
    std::size_t pos = 0;
    bool ignored = true;
    while (pos < text.size()) {
        text_scan::skip_run<true>(text, pos, ignored);
        const std::size_t word_start = pos;
        bool clean = true;
        text_scan::skip_run<false>(text, pos, clean);
        if (pos > word_start) visit(text.substr(word_start, pos - word_start), clean);
    }
}
