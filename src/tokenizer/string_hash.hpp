// Hashing and flat-map aliases for the tokenizer runtime: string-keyed maps
// looked up by std::string_view without building a key string.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include <tsl/robin_map.h>
#include <tsl/robin_set.h>

namespace skeinwork::tokenize::detail {

inline std::uint64_t mix64(std::uint64_t a, std::uint64_t b) {
    const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

// Word-at-a-time multiply-mix hash. Pieces are short, so the tail load and the
// final mix dominate; the low bits are well mixed because the maps mask them.
inline std::uint64_t hash_bytes(std::string_view s) {
    constexpr std::uint64_t k0 = 0x9E3779B97F4A7C15ull;
    constexpr std::uint64_t k1 = 0xD6E8FEB86659FD93ull;
    const char* p = s.data();
    std::size_t n = s.size();
    std::uint64_t h = mix64(n ^ k0, k1);
    while (n >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        h = mix64(h ^ w, k0);
        p += 8;
        n -= 8;
    }
    if (n > 0) {
        std::uint64_t w = 0;
        std::memcpy(&w, p, n);
        h = mix64(h ^ w ^ (static_cast<std::uint64_t>(n) << 56), k1);
    }
    return mix64(h, k0);
}

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return hash_bytes(s); }
    std::size_t operator()(const std::string& s) const noexcept { return hash_bytes(s); }
    std::size_t operator()(const char* s) const noexcept { return hash_bytes(s); }
};

struct IntHash {
    std::size_t operator()(std::uint64_t v) const noexcept { return mix64(v, 0x9E3779B97F4A7C15ull); }
};

// String keys store their hash so that probing rarely compares bytes.
template <class V>
using StringMap = tsl::robin_map<std::string, V, StringHash, std::equal_to<>,
                                 std::allocator<std::pair<std::string, V>>, true>;

}  // namespace skeinwork::tokenize::detail
