// Fast hashing and equality of short byte strings (words, pre-tokens,
// pieces): the lookups of the counting and encoding hot loops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace text_hash {

inline std::uint64_t mix64(std::uint64_t a, std::uint64_t b) {
    const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

inline std::uint64_t load64(const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline std::uint64_t load32(const char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Multiply-mix hash. Short keys (the common case: pieces of a few bytes) are
// read with two overlapping loads instead of a byte loop, so no partial
// stores feed a wide load; the low bits are well mixed because maps mask them.
[[gnu::always_inline]] inline std::uint64_t hash_bytes(std::string_view s) {
    constexpr std::uint64_t k0 = 0x9E3779B97F4A7C15ull;
    constexpr std::uint64_t k1 = 0xD6E8FEB86659FD93ull;
    constexpr std::uint64_t k2 = 0xA0761D6478BD642Full;
    const char* p = s.data();
    const std::size_t n = s.size();
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::uint64_t h = n * k2;
    if (n <= 16) {
        if (n >= 8) {
            a = load64(p);
            b = load64(p + n - 8);
        } else if (n >= 4) {
            a = load32(p);
            b = load32(p + n - 4);
        } else if (n > 0) {
            a = (static_cast<std::uint64_t>(static_cast<unsigned char>(p[0])) << 16) |
                (static_cast<std::uint64_t>(static_cast<unsigned char>(p[n >> 1])) << 8) |
                static_cast<unsigned char>(p[n - 1]);
        }
    } else {
        std::size_t i = 0;
        for (; i + 16 < n; i += 16) h = mix64(load64(p + i) ^ k0, load64(p + i + 8) ^ h);
        a = load64(p + n - 16);
        b = load64(p + n - 8);
    }
    return mix64(a ^ k0 ^ h, b ^ k1);
}

// Byte equality that compares short keys with word loads instead of a call.
inline bool bytes_equal(std::string_view x, std::string_view y) noexcept {
    const std::size_t n = x.size();
    if (n != y.size()) return false;
    const char* p = x.data();
    const char* q = y.data();
    if (n >= 8 && n <= 16) return load64(p) == load64(q) && load64(p + n - 8) == load64(q + n - 8);
    if (n >= 4 && n < 8) return load32(p) == load32(q) && load32(p + n - 4) == load32(q + n - 4);
    return std::memcmp(p, q, n) == 0;
}

}  // namespace text_hash
