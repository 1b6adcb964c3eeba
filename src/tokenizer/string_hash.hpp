// Hashing and flat-map aliases for the tokenizer runtime: string-keyed maps
// looked up by std::string_view without building a key string.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "text/string_hash.hpp"

#include <tsl/robin_map.h>
#include <tsl/robin_set.h>

namespace skeinwork::tokenize::detail {

using text_hash::hash_bytes;
using text_hash::mix64;

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return hash_bytes(s); }
    std::size_t operator()(const std::string& s) const noexcept { return hash_bytes(s); }
    std::size_t operator()(const char* s) const noexcept { return hash_bytes(s); }
};

struct StringEqual {
    using is_transparent = void;
    static bool same(std::string_view x, std::string_view y) noexcept { return text_hash::bytes_equal(x, y); }
    bool operator()(std::string_view x, std::string_view y) const noexcept { return same(x, y); }
};

struct IntHash {
    std::size_t operator()(std::uint64_t v) const noexcept { return mix64(v, 0x9E3779B97F4A7C15ull); }
};

// String keys store their hash so that probing rarely compares bytes.
template <class V>
using StringMap = tsl::robin_map<std::string, V, StringHash, StringEqual,
                                 std::allocator<std::pair<std::string, V>>, true>;

}  // namespace skeinwork::tokenize::detail
