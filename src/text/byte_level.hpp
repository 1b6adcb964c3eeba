// The 256-symbol printable byte-level alphabet (the GPT-2 byte-to-unicode map).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

using ByteToCodepointTable = std::array<std::uint32_t, 256>;
using ByteToStringTable = std::array<std::string, 256>;

ByteToCodepointTable build_byte_to_unicode_cp();
ByteToStringTable build_byte_to_unicode_str(const ByteToCodepointTable& cps);

// Maps every byte of text to its alphabet symbol.
std::string byte_level_encode(std::string_view text, const ByteToStringTable& table);

// True when a's byte-level form sorts before b's, byte by byte, found without
// rewriting either: each byte stands for one code point, and UTF-8 keeps the
// order of code points.
bool byte_level_less(std::string_view a, std::string_view b);

// Appends the byte-level form of text to out; the hot paths reuse out.
void byte_level_encode_append(std::string_view text, const ByteToStringTable& table, std::string& out);

// The alphabet packed for rewriting many words at speed: each byte's symbol
// (at most two UTF-8 bytes, as all symbols are below U+0800) and its length.
struct ByteLevelPacked {
    char bytes[256][2];
    unsigned char len[256];
};

ByteLevelPacked pack_byte_level(const ByteToStringTable& table);

// True when all eight bytes of x are printable ASCII ('!' to '~'), the bytes
// the alphabet keeps as they are.
inline bool all_printable_ascii(std::uint64_t x) {
    constexpr std::uint64_t high = 0x8080808080808080ull;
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    const std::uint64_t low7 = x & ~high;
    const std::uint64_t is_del = (low7 + ones) & high;                  // low seven bits all set
    const std::uint64_t below = ~((low7 | high) - 0x21 * ones) & high;  // low seven bits below '!'
    return ((x & high) | is_del | below) == 0;
}

// Writes text's byte-level form at dst (room for twice text's length) and
// returns its length; runs of printable ASCII are copied eight bytes at a time.
inline std::size_t write_byte_level(std::string_view text, const ByteLevelPacked& packed, char* dst) {
    char* const start = dst;
    const char* src = text.data();
    const char* const end = src + text.size();
    while (src < end) {
        const auto left = static_cast<std::size_t>(end - src);
        if (left >= 8) {
            std::uint64_t x;
            std::memcpy(&x, src, 8);
            if (all_printable_ascii(x)) {
                std::memcpy(dst, src, 8);
                src += 8;
                dst += 8;
                continue;
            }
        } else if (left >= 4) {
            // A short tail (most words): two overlapping four-byte loads.
            std::uint32_t a;
            std::uint32_t b;
            std::memcpy(&a, src, 4);
            std::memcpy(&b, src + left - 4, 4);
            if (all_printable_ascii(a | static_cast<std::uint64_t>(b) << 32)) {
                std::memcpy(dst, &a, 4);
                std::memcpy(dst + left - 4, &b, 4);
                dst += left;
                break;
            }
        }
        const auto b = static_cast<unsigned char>(*src++);
        dst[0] = packed.bytes[b][0];
        dst[1] = packed.bytes[b][1];
        dst += packed.len[b];
    }
    return static_cast<std::size_t>(dst - start);
}
