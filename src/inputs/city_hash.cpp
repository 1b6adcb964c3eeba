// CityHash64, 1.0 series. Every branch reads only inside [data, data + len):
// the short-input paths pick their loads from both ends, the long path walks
// whole 64-byte blocks and hashes the tail by re-reading the last 64 bytes.
#include "inputs/city_hash.hpp"

#include <cstring>
#include <utility>

namespace {

constexpr std::uint64_t k0 = 0xc3a5c85c97cb3127ULL;
constexpr std::uint64_t k1 = 0xb492b66fbe98f273ULL;
constexpr std::uint64_t k2 = 0x9ae16a3b2f90404fULL;
constexpr std::uint64_t k3 = 0xc949d7c7509e6557ULL;
constexpr std::uint64_t kMix = 0x9ddfea08eb382d69ULL;

// Loads are little-endian by definition of the hash; every supported target is little-endian.
std::uint64_t load64(const char* p) noexcept {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

std::uint64_t load32(const char* p) noexcept {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Rotation right; a zero shift must not turn into an undefined 64-bit shift.
std::uint64_t rotr(std::uint64_t v, unsigned shift) noexcept {
    shift &= 63U;
    return shift == 0 ? v : (v >> shift) | (v << (64U - shift));
}

std::uint64_t shift_mix(std::uint64_t v) noexcept { return v ^ (v >> 47); }

// Folds two words into one (the 128-to-64 reduction of the family).
std::uint64_t mix_pair(std::uint64_t low, std::uint64_t high) noexcept {
    std::uint64_t a = (low ^ high) * kMix;
    a ^= a >> 47;
    std::uint64_t b = (high ^ a) * kMix;
    b ^= b >> 47;
    return b * kMix;
}

std::uint64_t hash_upto16(const char* s, std::size_t len) noexcept {
    if (len > 8) {
        const std::uint64_t a = load64(s);
        const std::uint64_t b = load64(s + len - 8);
        // len is 9..16 here, so the rotation is never by zero.
        return mix_pair(a, rotr(b + len, static_cast<unsigned>(len))) ^ b;
    }
    if (len >= 4) {
        const std::uint64_t a = load32(s);
        return mix_pair(len + (a << 3), load32(s + len - 4));
    }
    if (len > 0) {
        const auto first = static_cast<std::uint8_t>(s[0]);
        const auto middle = static_cast<std::uint8_t>(s[len >> 1]);
        const auto last = static_cast<std::uint8_t>(s[len - 1]);
        const std::uint32_t y = static_cast<std::uint32_t>(first) + (static_cast<std::uint32_t>(middle) << 8);
        const std::uint32_t z = static_cast<std::uint32_t>(len) + (static_cast<std::uint32_t>(last) << 2);
        return shift_mix(y * k2 ^ z * k3) * k2;
    }
    return k2;
}

std::uint64_t hash_17to32(const char* s, std::size_t len) noexcept {
    const std::uint64_t a = load64(s) * k1;
    const std::uint64_t b = load64(s + 8);
    const std::uint64_t c = load64(s + len - 8) * k2;
    const std::uint64_t d = load64(s + len - 16) * k0;
    return mix_pair(rotr(a - b, 43) + rotr(c, 30) + d, a + rotr(b ^ k3, 20) - c + len);
}

// Hashes 32 bytes into two words seeded by (a, b); cheap, used for the long-input state.
std::pair<std::uint64_t, std::uint64_t> weak32(const char* s, std::uint64_t a, std::uint64_t b) noexcept {
    const std::uint64_t w = load64(s);
    const std::uint64_t x = load64(s + 8);
    const std::uint64_t y = load64(s + 16);
    const std::uint64_t z = load64(s + 24);
    a += w;
    b = rotr(b + a + z, 21);
    const std::uint64_t c = a;
    a += x;
    a += y;
    b += rotr(a, 44);
    return {a + z, b + c};
}

std::uint64_t hash_33to64(const char* s, std::size_t len) noexcept {
    std::uint64_t z = load64(s + 24);
    std::uint64_t a = load64(s) + (len + load64(s + len - 16)) * k0;
    std::uint64_t b = rotr(a + z, 52);
    std::uint64_t c = rotr(a, 37);
    a += load64(s + 8);
    c += rotr(a, 7);
    a += load64(s + 16);
    const std::uint64_t front_fast = a + z;
    const std::uint64_t front_slow = b + rotr(a, 31) + c;

    a = load64(s + 16) + load64(s + len - 32);
    z = load64(s + len - 8);
    b = rotr(a + z, 52);
    c = rotr(a, 37);
    a += load64(s + len - 24);
    c += rotr(a, 7);
    a += load64(s + len - 16);
    const std::uint64_t back_fast = a + z;
    const std::uint64_t back_slow = b + rotr(a, 31) + c;

    const std::uint64_t r = shift_mix((front_fast + back_slow) * k2 + (back_fast + front_slow) * k0);
    return shift_mix(r * k0 + front_slow) * k2;
}

}  // namespace

std::uint64_t city_hash64(const char* s, std::size_t len) noexcept {
    if (len <= 16) return hash_upto16(s, len);
    if (len <= 32) return hash_17to32(s, len);
    if (len <= 64) return hash_33to64(s, len);

    // Seed the state from the last 64 bytes, then fold in every 64-byte block
    // from the front; the final partial block is covered by that seeding.
    std::uint64_t x = load64(s);
    std::uint64_t y = load64(s + len - 16) ^ k1;
    std::uint64_t z = load64(s + len - 56) ^ k0;
    auto v = weak32(s + len - 64, len, y);
    auto w = weak32(s + len - 32, len * k1, k0);
    z += shift_mix(v.second) * k1;
    x = rotr(z + x, 39) * k1;
    y = rotr(y, 33) * k1;

    std::size_t blocks = (len - 1) / 64;  // at least one, never past the end
    do {
        x = rotr(x + y + v.first + load64(s + 16), 37) * k1;
        y = rotr(y + v.second + load64(s + 48), 42) * k1;
        x ^= w.second;
        y ^= v.first;
        z = rotr(z ^ w.first, 33);
        v = weak32(s, v.second * k1, x + w.first);
        w = weak32(s + 32, z + w.second, y);
        std::swap(z, x);
        s += 64;
    } while (--blocks != 0);
    return mix_pair(mix_pair(v.first, w.first) + shift_mix(y) * k1 + z, mix_pair(v.second, w.second) + x);
}
