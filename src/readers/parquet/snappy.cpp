// Snappy block decoding: a varint preamble with the output length, then tagged
// literals and back-references into the output produced so far.
#include "readers/parquet/snappy.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "readers/parquet/byte_cursor.hpp"

namespace parquet {

namespace {

// One tag byte of input yields at most 64 bytes of output (a 64-byte copy
// with a two-byte offset takes three bytes), so no honest block expands more
// than this; a larger preamble is not trusted for the first allocation.
constexpr std::size_t kMaxExpansion = 22;

// The output buffer keeps this many bytes beyond its logical end, so short
// literals and copies can be moved in whole 8- or 16-byte words.
constexpr std::size_t kSlack = 64;

inline void copy8(char* dst, const char* src) { std::memcpy(dst, src, 8); }

}  // namespace

bool snappy_decompress(std::string_view input, std::string& out, std::string& error) {
    ByteCursor header(input);
    std::uint64_t expected = 0;
    if (!header.read_varint(expected)) {
        error = "invalid snappy varint length";
        return false;
    }
    const auto* p = reinterpret_cast<const std::uint8_t*>(input.data()) + header.position();
    const auto* end = reinterpret_cast<const std::uint8_t*>(input.data()) + input.size();

    const std::uint64_t bound = static_cast<std::uint64_t>(input.size()) * kMaxExpansion + 64;
    std::size_t capacity = static_cast<std::size_t>(std::min(expected, bound));
    out.resize(capacity + kSlack);
    // Held in locals: stores through char pointers would otherwise make the
    // compiler reload the string's pointer after every write.
    char* base = out.data();
    std::size_t pos = 0;
    auto make_room = [&](std::size_t len) {
        if (len > capacity - pos) {
            capacity = std::max(capacity * 2, pos + len);
            out.resize(capacity + kSlack);
            base = out.data();
        }
    };

    while (p < end) {
        const std::uint8_t tag = *p++;
        std::size_t len = 0;
        std::size_t offset = 0;
        switch (tag & 3) {
            case 0: {
                len = tag >> 2;
                if (len < 16 && end - p >= 16 && capacity - pos >= 16) {
                    // Short literal: one fixed 16-byte move, of which len + 1 bytes count.
                    std::memcpy(base + pos, p, 16);
                    p += len + 1;
                    pos += len + 1;
                    continue;
                }
                if (len >= 60) {
                    const std::size_t width = len - 59;
                    if (static_cast<std::size_t>(end - p) < width) {
                        error = "invalid snappy literal length";
                        return false;
                    }
                    len = 0;
                    for (std::size_t i = 0; i < width; ++i) len |= static_cast<std::size_t>(p[i]) << (8 * i);
                    p += width;
                }
                len += 1;
                if (static_cast<std::size_t>(end - p) < len) {
                    error = "truncated snappy literal";
                    return false;
                }
                make_room(len);
                std::memcpy(base + pos, p, len);
                p += len;
                pos += len;
                continue;
            }
            case 1:
                if (end - p < 1) {
                    error = "truncated snappy copy(1)";
                    return false;
                }
                len = ((tag >> 2) & 7) + 4;
                offset = (static_cast<std::size_t>(tag >> 5) << 8) | p[0];
                p += 1;
                break;
            case 2:
                if (end - p < 2) {
                    error = "truncated snappy copy(2)";
                    return false;
                }
                len = (tag >> 2) + 1;
                offset = p[0] | (static_cast<std::size_t>(p[1]) << 8);
                p += 2;
                break;
            default:
                if (end - p < 4) {
                    error = "truncated snappy copy(4)";
                    return false;
                }
                len = (tag >> 2) + 1;
                offset = p[0] | (static_cast<std::size_t>(p[1]) << 8) | (static_cast<std::size_t>(p[2]) << 16) |
                         (static_cast<std::size_t>(p[3]) << 24);
                p += 4;
                break;
        }
        if (offset == 0 || offset > pos) {
            error = "invalid snappy copy offset";
            return false;
        }
        make_room(len);
        char* dst = base + pos;
        const char* src = dst - offset;
        if (offset >= 8) {
            // Every 8-byte word read was completed before it is read, and any
            // overshoot past len lands in the slack and is overwritten later.
            for (std::size_t i = 0; i < len; i += 8) copy8(dst + i, src + i);
        } else {
            // Overlapping copy: each byte may be one this copy just wrote.
            for (std::size_t i = 0; i < len; ++i) dst[i] = src[i];
        }
        pos += len;
    }
    out.resize(pos);
    if (pos != expected) {
        error = "snappy output length mismatch";
        return false;
    }
    return true;
}

}  // namespace parquet
