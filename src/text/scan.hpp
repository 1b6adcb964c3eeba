// The two text scanners every pipeline cuts text with, in their raw form: they
// hand out slices of the input together with whether the slice is well-formed
// (re-encodes to itself). Training and encoding share them so that a tokenizer
// splits text exactly as it was trained.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "text/utf8.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Masks of the 32 bytes at p: bit i of ws is set when byte i is ASCII
// whitespace, bit i of high when byte i is at or above 0x80.
[[gnu::always_inline]] inline void block_masks32(const unsigned char* p, std::uint32_t& ws, std::uint32_t& high) {
#if defined(__SSE2__)
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    high = static_cast<std::uint32_t>(_mm_movemask_epi8(a)) | static_cast<std::uint32_t>(_mm_movemask_epi8(b)) << 16;
    const auto spaces = [](__m128i v) {
        const __m128i blank = _mm_cmpeq_epi8(v, _mm_set1_epi8(0x20));
        // 0x09..0x0D: v - 9 is at most 4 (unsigned).
        const __m128i shifted = _mm_subs_epu8(_mm_sub_epi8(v, _mm_set1_epi8(0x09)), _mm_set1_epi8(4));
        const __m128i control = _mm_cmpeq_epi8(shifted, _mm_setzero_si128());
        return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_or_si128(blank, control)));
    };
    ws = spaces(a) | spaces(b) << 16;
#else
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    for (int i = 0; i < 32; ++i) {
        w |= static_cast<std::uint32_t>(kByteClasses.cls[p[i]] == 1) << i;
        h |= static_cast<std::uint32_t>(p[i] >> 7) << i;
    }
    ws = w;
    high = h;
#endif
}

// How many of the 32 bytes at pos can be cut by their whitespace mask alone:
// all 32 when every multi-byte code point in the block (high marks their
// bytes) is well-formed and not whitespace, and the bytes before a last code
// point that runs past the block's end (text in a script of three-byte
// letters does so in two blocks of three); 0 when a code point is malformed
// or whitespace, and rare blocks like that go through the code-point path.
// The test is the code-point path's own
// (next_codepoint, reencodes_identically, is_whitespace_codepoint) taken
// apart by lead byte, so text of many multi-byte letters (CJK, Cyrillic) is
// checked without decoding a code point: only leads C2 and E1 to E3 start the
// multi-byte whitespace code points.
[[gnu::always_inline]] inline std::size_t block_is_plain(std::string_view text, std::size_t pos, std::uint32_t high) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + pos;
    const auto cont = [p](std::size_t i) { return (p[i] & 0xC0) == 0x80; };
    while (high != 0) {
        const auto i = static_cast<std::size_t>(std::countr_zero(high));
        const unsigned lead = p[i];
        std::size_t len;
        if (lead >= 0xF8 || lead < 0xC2) return 0;  // a stray continuation byte, an overlong or no lead
        if (lead >= 0xF0) len = 4;
        else if (lead >= 0xE0) len = 3;
        else len = 2;
        if (i + len > 32) return i;  // the next block starts at this code point
        switch (len) {
            case 2:
                if (!cont(i + 1)) return 0;
                if (lead == 0xC2 && (p[i + 1] == 0x85 || p[i + 1] == 0xA0)) return 0;
                break;
            case 3:
                if (!cont(i + 1) || !cont(i + 2) || (lead == 0xE0 && p[i + 1] < 0xA0)) return 0;
                if (lead >= 0xE1 && lead <= 0xE3) {
                    const std::uint32_t cp = ((lead & 0x0Fu) << 12) | ((p[i + 1] & 0x3Fu) << 6) | (p[i + 2] & 0x3Fu);
                    if (is_whitespace_codepoint(cp)) return 0;
                }
                break;
            default:
                if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3) || (lead == 0xF0 && p[i + 1] < 0x90)) return 0;
                break;
        }
        high &= ~(((1u << len) - 1) << i);
    }
    return 32;
}

// Decodes the code point at pos: sets next past it, whether it is whitespace,
// and clears clean when it does not re-encode to its own bytes.
[[gnu::always_inline]] inline bool classify_codepoint(std::string_view text, std::size_t pos, std::size_t& next,
                                                      bool& clean_cp) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
        next = pos + 1;
        clean_cp = true;
        return kByteClasses.cls[c] == 1;
    }
    next = pos;
    std::uint32_t cp = 0;
    next_codepoint(text, next, cp);
    clean_cp = reencodes_identically(text, pos, next, cp);
    return is_whitespace_codepoint(cp);
}

inline constexpr std::size_t kBlock = 32;

// How many bytes from pos on, up to kBlock, can be cut by their whitespace
// mask, which it then sets with the bits past them cleared; 0 when the block
// does not exist or goes through the code-point path.
[[gnu::always_inline]] inline std::size_t maskable_block(std::string_view text, std::size_t pos, std::uint32_t& ws) {
    if (text.size() - pos < kBlock) return 0;
    std::uint32_t high = 0;
    block_masks32(reinterpret_cast<const unsigned char*>(text.data()) + pos, ws, high);
    if (high == 0) return kBlock;
    const std::size_t len = block_is_plain(text, pos, high);
    if (len < kBlock) ws &= (std::uint32_t(1) << len) - 1;
    return len;
}

}  // namespace text_scan

// Calls visit(std::string_view span, bool clean) for every pre-token: a run of
// whitespace followed by the word after it, or trailing whitespace on its own.
// A pre-token ends where whitespace follows a non-whitespace code point. Text goes
// up to 32 bytes at a time: those ends are the set bits of one mask.
template <class Visit>
void for_each_pretoken_span(std::string_view text, Visit&& visit) {
    const std::size_t n = text.size();
    std::size_t pos = 0;
    std::size_t token_start = 0;
    bool clean = true;
    bool prev_ws = true;  // no pre-token ends at the first code point
    while (pos < n) {
        std::uint32_t ws = 0;
        if (const std::size_t len = text_scan::maskable_block(text, pos, ws)) {
            std::uint32_t ends = ws & ~((ws << 1) | static_cast<std::uint32_t>(prev_ws));
            while (ends != 0) {
                const std::size_t at = pos + static_cast<std::size_t>(std::countr_zero(ends));
                visit(text.substr(token_start, at - token_start), clean);
                token_start = at;
                clean = true;
                ends &= ends - 1;
            }
            prev_ws = ((ws >> (len - 1)) & 1) != 0;
            pos += len;
            continue;
        }
        const std::size_t stop = std::min(n, pos + text_scan::kBlock);
        while (pos < stop) {
            std::size_t next;
            bool clean_cp;
            const bool is_ws = text_scan::classify_codepoint(text, pos, next, clean_cp);
            if (is_ws && !prev_ws) {
                visit(text.substr(token_start, pos - token_start), clean);
                token_start = pos;
                clean = true;
            }
            clean = clean && clean_cp;
            prev_ws = is_ws;
            pos = next;
        }
    }
    if (token_start < n) visit(text.substr(token_start), clean);
}

// Calls visit(std::string_view span, bool clean) for every maximal run of
// non-whitespace code points (clean covers the run's own code points).
template <class Visit>
void for_each_whitespace_span(std::string_view text, Visit&& visit) {
    const std::size_t n = text.size();
    std::size_t pos = 0;
    std::size_t word_start = 0;
    bool clean = true;
    bool prev_ws = true;
    while (pos < n) {
        std::uint32_t ws = 0;
        if (const std::size_t len = text_scan::maskable_block(text, pos, ws)) {
            // A set bit marks a change between whitespace and word.
            std::uint32_t changes = ws ^ ((ws << 1) | static_cast<std::uint32_t>(prev_ws));
            if (len < text_scan::kBlock) changes &= (std::uint32_t(1) << len) - 1;
            while (changes != 0) {
                const std::size_t at = pos + static_cast<std::size_t>(std::countr_zero(changes));
                if (prev_ws) {
                    word_start = at;
                    clean = true;
                } else {
                    visit(text.substr(word_start, at - word_start), clean);
                }
                prev_ws = !prev_ws;
                changes &= changes - 1;
            }
            pos += len;
            continue;
        }
        const std::size_t stop = std::min(n, pos + text_scan::kBlock);
        while (pos < stop) {
            std::size_t next;
            bool clean_cp;
            const bool is_ws = text_scan::classify_codepoint(text, pos, next, clean_cp);
            if (!is_ws) {
                if (prev_ws) {
                    word_start = pos;
                    clean = true;
                }
                clean = clean && clean_cp;
            } else if (!prev_ws) {
                visit(text.substr(word_start, pos - word_start), clean);
            }
            prev_ws = is_ws;
            pos = next;
        }
    }
    if (!prev_ws) visit(text.substr(word_start), clean);
}
