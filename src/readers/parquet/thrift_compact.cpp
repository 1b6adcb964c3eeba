// Thrift compact protocol: varint integers, binaries, list headers and the
// skipping of values this reader does not keep.
#include "readers/parquet/thrift_compact.hpp"

namespace parquet::thrift {

// Reverses zigzag encoding: ~(raw & 1) + 1 is 0 for even raw and all ones for odd raw, so raw 4
// gives 2 and raw 3 gives 1 ^ ~0, which is -2.
bool read_zigzag(ByteCursor& c, std::int64_t& out) {
    std::uint64_t raw = 0;
    if (!c.read_varint(raw)) return false;
    out = static_cast<std::int64_t>((raw >> 1) ^ (~(raw & 1) + 1));
    return true;
}

// Narrows the 64-bit zigzag value to int32 with static_cast.
bool read_i32(ByteCursor& c, std::int32_t& out) {
    std::int64_t v = 0;
    if (!read_zigzag(c, v)) return false;
    out = static_cast<std::int32_t>(v);
    return true;
}

bool read_i64(ByteCursor& c, std::int64_t& out) { return read_zigzag(c, out); }

bool read_binary(ByteCursor& c, std::string_view& out) {
    std::uint64_t len = 0;
    if (!c.read_varint(len)) return false;
    // Skipping one byte past the end makes the cursor fail as a truncated read would, so an
    // oversized length returns false, and no view is formed.
    if (len > c.remaining()) {
        // Let the caller know more bytes could have helped.
        return c.skip(c.remaining() + 1);
    }
    return c.read_bytes(static_cast<std::size_t>(len), out);
}

// The high nibble holds counts 0 to 14 directly, and 15 means a varint count follows, so header
// 0x25 is two i32 elements and 0xF5 reads its count from the next bytes.
bool read_list_header(ByteCursor& c, std::uint8_t& element_type, std::uint64_t& count) {
    std::uint8_t header = 0;
    if (!c.read_byte(header)) return false;
    element_type = header & 0x0F;
    count = header >> 4;
    if (count == 15 && !c.read_varint(count)) return false;
    if (count > c.remaining()) return c.skip(c.remaining() + 1);
    return true;
}

bool read_bool_field(ByteCursor& c, std::uint8_t type, bool& out) {
    if (type == kBoolTrue || type == kBoolFalse) {
        out = type == kBoolTrue;
        return true;
    }
    std::uint8_t b = 0;
    if (!c.read_byte(b)) return false;
    if (b > 2) return false;
    out = b == 1;
    return true;
}

// Each nested value recurses with depth + 1, so the check below bounds recursion; callers start at
// depth 0.
bool skip_value(ByteCursor& c, std::uint8_t type, int depth, bool in_container) {
    if (depth > kMaxNesting) return false;
    switch (type) {
        case kBoolTrue:
        case kBoolFalse:
            return in_container ? c.skip(1) : true;
        case kByte:
            return c.skip(1);
        case kI16:
        case kI32:
        // All integer widths are varints, so skipping needs no zigzag decoding.
        case kI64: {
            std::uint64_t ignored = 0;
            return c.read_varint(ignored);
        }
        case kBinary: {
            std::string_view ignored;
            return read_binary(c, ignored);
        }
        case kList:
        case kSet: {
            std::uint8_t element_type = 0;
            std::uint64_t count = 0;
            if (!read_list_header(c, element_type, count)) return false;
            for (std::uint64_t i = 0; i < count; ++i) {
                if (!skip_value(c, element_type, depth + 1, true)) return false;
            }
            return true;
        }
        case kMap: {
            std::uint64_t count = 0;
            if (!c.read_varint(count)) return false;
            // An empty map is only the zero count, with no key/value type byte after it.
            if (count == 0) return true;
            // Each entry takes at least a key byte and a value byte.
            if (count > c.remaining() / 2) return c.skip(c.remaining() + 1);
            std::uint8_t kinds = 0;
            if (!c.read_byte(kinds)) return false;
            // The high nibble is the key type and the low nibble the value type, so 0x8C means
            // binary keys and struct values.
            const std::uint8_t key_type = kinds >> 4;
            const std::uint8_t value_type = kinds & 0x0F;
            for (std::uint64_t i = 0; i < count; ++i) {
                if (!skip_value(c, key_type, depth + 1, true)) return false;
                if (!skip_value(c, value_type, depth + 1, true)) return false;
            }
            return true;
        }
        case kStruct:
            // Struct fields are skipped with in_container left false, so boolean fields consume no
            // payload byte.
            return read_struct(c, [&](std::int64_t, std::uint8_t field_type) {
                return skip_value(c, field_type, depth + 1);
            });
        default:
            // 0, the double type and undefined nibbles cannot be skipped.
            return false;
    }
}

}  // namespace parquet::thrift
