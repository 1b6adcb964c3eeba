// Fast hashing and equality of short byte strings (words, pre-tokens,
// pieces): the lookups of the counting and encoding hot loops.
#pragma once

#include <bit>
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

inline constexpr std::uint64_t kHashK0 = 0x9E3779B97F4A7C15ull;
inline constexpr std::uint64_t kHashK1 = 0xD6E8FEB86659FD93ull;
inline constexpr std::uint64_t kHashK2 = 0xA0761D6478BD642Full;

// Keys of up to kShortKey bytes (nearly every word and piece) are hashed and
// compared as two zero-padded 64-bit words. Where 16 bytes can be read from
// the key's start, the words come from two loads and a mask chosen by the
// length: no branch on the length, which varies from key to key and would be
// mispredicted about every other time.
inline constexpr std::size_t kShortKey = 16;

// Masks keeping the first k bytes (in memory order) of a 64-bit word.
inline constexpr struct ShortKeyMasks {
    std::uint64_t first[kShortKey + 1];
    std::uint64_t second[kShortKey + 1];
    static constexpr std::uint64_t keep(std::size_t k) {
        if (k == 0) return 0;
        if (k >= 8) return ~0ull;
        if constexpr (std::endian::native == std::endian::little) return (1ull << (8 * k)) - 1;
        return ~(~0ull >> (8 * k));
    }
    constexpr ShortKeyMasks() : first(), second() {
        for (std::size_t n = 0; n <= kShortKey; ++n) {
            first[n] = keep(n);
            second[n] = keep(n > 8 ? n - 8 : 0);
        }
    }
} kShortKeyMasks{};

[[gnu::always_inline]] inline std::uint64_t hash_words(std::uint64_t a, std::uint64_t b, std::size_t n) {
    return mix64(a ^ kHashK0 ^ (n * kHashK2), b ^ kHashK1);
}

inline std::uint64_t hash_long(const char* p, std::size_t n) {
    std::uint64_t h = n * kHashK2;
    std::size_t i = 0;
    for (; i + 16 < n; i += 16) h = mix64(load64(p + i) ^ kHashK0, load64(p + i + 8) ^ h);
    return mix64(load64(p + n - 16) ^ kHashK0 ^ h, load64(p + n - 8) ^ kHashK1);
}

// The two zero-padded words of a short key (n <= kShortKey), reading only its bytes.
inline void short_key_words(const char* p, std::size_t n, std::uint64_t& a, std::uint64_t& b) {
    char buf[kShortKey] = {};
    std::memcpy(buf, p, n);
    a = load64(buf);
    b = load64(buf + 8);
}

// The same words when 16 bytes can be read from p.
[[gnu::always_inline]] inline void short_key_words_readable(const char* p, std::size_t n, std::uint64_t& a,
                                                            std::uint64_t& b) {
    a = load64(p) & kShortKeyMasks.first[n];
    b = load64(p + 8) & kShortKeyMasks.second[n];
}

// Multiply-mix hash of any byte string; the low bits are well mixed because
// maps mask them.
[[gnu::always_inline]] inline std::uint64_t hash_bytes(std::string_view s) {
    if (s.size() > kShortKey) return hash_long(s.data(), s.size());
    std::uint64_t a;
    std::uint64_t b;
    short_key_words(s.data(), s.size(), a, b);
    return hash_words(a, b, s.size());
}

// Equality of two short keys of length n (n <= kShortKey) with 16 readable
// bytes from each start.
[[gnu::always_inline]] inline bool short_keys_equal_readable(const char* p, const char* q, std::size_t n) {
    return (((load64(p) ^ load64(q)) & kShortKeyMasks.first[n]) |
            ((load64(p + 8) ^ load64(q + 8)) & kShortKeyMasks.second[n])) == 0;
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
