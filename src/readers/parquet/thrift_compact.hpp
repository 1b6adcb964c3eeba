// Decoding primitives of the Thrift compact protocol, in which Parquet stores
// its file metadata and page headers.
#pragma once

#include <cstdint>
#include <string_view>

#include "readers/parquet/byte_cursor.hpp"

namespace parquet::thrift {

// Compact-protocol type nibbles.
enum : std::uint8_t {
    kStop = 0,
    kBoolTrue = 1,
    kBoolFalse = 2,
    kByte = 3,
    kI16 = 4,
    kI32 = 5,
    kI64 = 6,
    kDouble = 7,
    kBinary = 8,
    kList = 9,
    kSet = 10,
    kMap = 11,
    kStruct = 12,
};

// Metadata is untrusted: nested values deeper than this are refused rather
// than followed down the stack.
inline constexpr int kMaxNesting = 64;

[[nodiscard]] bool read_zigzag(ByteCursor& c, std::int64_t& out);
[[nodiscard]] bool read_i32(ByteCursor& c, std::int32_t& out);
[[nodiscard]] bool read_i64(ByteCursor& c, std::int64_t& out);
[[nodiscard]] bool read_binary(ByteCursor& c, std::string_view& out);
// List or set header. The count is checked against the bytes left, since
// every element takes at least one byte.
[[nodiscard]] bool read_list_header(ByteCursor& c, std::uint8_t& element_type, std::uint64_t& count);
// A boolean struct field: the value sits in the type nibble (1 true, 2 false),
// or, for any other nibble, in one following byte (1 true, 0 or 2 false).
[[nodiscard]] bool read_bool_field(ByteCursor& c, std::uint8_t type, bool& out);
// Skips one value of `type`. Inside lists, sets and maps a boolean is one byte;
// as a struct field it has no payload.
[[nodiscard]] bool skip_value(ByteCursor& c, std::uint8_t type, int depth, bool in_container = false);

// Walks the fields of one struct, calling on_field(id, type) for each until the
// stop byte; on_field must consume the value (or skip it) and return false on
// failure. A header whose type nibble is 0 also ends the struct.
template <typename OnField>
[[nodiscard]] bool read_struct(ByteCursor& c, OnField&& on_field) {
    std::int64_t last_id = 0;
    for (;;) {
        std::uint8_t header = 0;
        if (!c.read_byte(header)) return false;
        const std::uint8_t type = header & 0x0F;
        if (type == kStop) return true;
        const std::uint8_t delta = header >> 4;
        std::int64_t id = 0;
        if (delta != 0) {
            id = last_id + delta;
        } else {
            std::int64_t raw = 0;
            if (!read_zigzag(c, raw)) return false;
            id = static_cast<std::int16_t>(raw);
        }
        last_id = id;
        if (!on_field(id, type)) return false;
    }
}

}  // namespace parquet::thrift
