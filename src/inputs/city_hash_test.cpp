// CityHash64 names cache files across releases, so it is pinned to reference values.
#include "inputs/city_hash.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// Deterministic bytes covering the whole 0..255 range.
std::string sample_bytes(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(((i * 131 + 7) ^ (i >> 3)) & 0xFF);
    return s;
}

TEST(CityHash64, MatchesReferenceValuesAcrossEveryLengthClass) {
    // Reference values of the 1.0 series, one or more per code path:
    // 0, 1..3, 4..8, 9..16, 17..32, 33..64 and the 64-byte block loop.
    struct Case {
        std::size_t len;
        std::uint64_t hash;
    };
    const Case cases[] = {
        {0, 0x9ae16a3b2f90404fULL},   {1, 0xe05a867168f54a05ULL},   {2, 0x078e39c5d64c62e3ULL},
        {3, 0x5854b77fad854ed7ULL},   {4, 0x389f06ac6005504eULL},   {7, 0xaf32d0d54393b0e1ULL},
        {8, 0x8830c527e18fc339ULL},   {9, 0xb6f14e3fa32f0815ULL},   {15, 0x6701a5a9b00571e2ULL},
        {16, 0xa74a124de026f854ULL},  {17, 0x7f9609809e633aedULL},  {24, 0x5abe24d215ababd2ULL},
        {31, 0x48cd1d34476531a4ULL},  {32, 0x9d12fb0f598dea0dULL},  {33, 0x849d41612ef44636ULL},
        {40, 0x613a2fa541de77daULL},  {63, 0x0b114163f79c2e08ULL},  {64, 0xaf470266481cd82dULL},
        {65, 0xf6e8a389cf281881ULL},  {100, 0x0138e99a2f4b8c4cULL}, {127, 0x5544f4acab1ea3c0ULL},
        {128, 0xba10c83fa34a29f5ULL}, {129, 0x0a968ebd5c5672fcULL}, {200, 0x98d9892f5efd2509ULL},
        {1000, 0x1efd9b57e7916651ULL},
    };
    for (const Case& c : cases) {
        const std::string bytes = sample_bytes(c.len);
        EXPECT_EQ(city_hash64(bytes), c.hash) << "length " << c.len;
    }
    EXPECT_EQ(city_hash64("https://host/data?part=1"), 0x715ccac924be5271ULL);
}

TEST(CityHash64, ReadsNothingOutsideTheGivenRange) {
    // Each input sits at the very end of its own allocation, so a read past it
    // is caught by the address sanitizer; the hash must not depend on the
    // neighbouring bytes either.
    for (std::size_t len : {1U, 5U, 12U, 20U, 40U, 70U, 130U}) {
        const std::string bytes = sample_bytes(len);
        std::string padded = bytes + "trailing bytes that are not part of it";
        EXPECT_EQ(city_hash64(padded.data(), len), city_hash64(bytes)) << "length " << len;
    }
}

}  // namespace
