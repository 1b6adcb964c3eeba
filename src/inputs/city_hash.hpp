// CityHash64 (the 1.0 series): the 64-bit string hash that names remote cache files.
// Cache names must never change between releases, so this stays pinned to those constants.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

std::uint64_t city_hash64(const char* data, std::size_t len) noexcept;

inline std::uint64_t city_hash64(std::string_view bytes) noexcept {
    return city_hash64(bytes.data(), bytes.size());
}
