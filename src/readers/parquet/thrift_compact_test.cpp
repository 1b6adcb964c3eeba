/*
 * Tests the compact-protocol primitives against hand-assembled byte strings. They cover the
 * cursor's ten-byte varint limit, zigzag decoding, skipping a struct that holds every skippable
 * kind, rejection of undefined, truncated and oversized values, the nesting bound, both boolean
 * forms, and decode_page_header from the metadata layer. Most checks skip one struct at depth 0 on
 * a fresh ByteCursor through skip_struct.
 */
#include "readers/parquet/thrift_compact.hpp"

#include <gtest/gtest.h>

#include <string>

#include "readers/parquet/metadata.hpp"

namespace t = parquet::thrift;
using parquet::ByteCursor;

namespace {

std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s.push_back(static_cast<char>(c));
    return s;
}

// Reports where the cursor stopped, so a caller can check that the whole string was consumed and
// nothing past it was read.
bool skip_struct(const std::string& s, std::size_t* used = nullptr) {
    ByteCursor c(s);
    const bool ok = t::skip_value(c, t::kStruct, 0);
    if (used) *used = c.position();
    return ok;
}

}  // namespace

// Nine 0xFF bytes give 63 one bits, and a tenth byte of 0x01 sets bit 63, so the result is all
// ones; an eleventh byte is refused.
TEST(ThriftCompact, VarintsAreAtMostTenBytes) {
    std::uint64_t v = 0;
    const std::string max_bytes = std::string(9, '\xFF') + bytes({0x01});
    ByteCursor max(max_bytes);
    ASSERT_TRUE(max.read_varint(v));
    EXPECT_EQ(v, ~std::uint64_t{0});
    const std::string too_long_bytes = std::string(10, '\xFF') + bytes({0x00});
    ByteCursor too_long(too_long_bytes);
    EXPECT_FALSE(too_long.read_varint(v));
    const std::string cut_bytes = bytes({0x80});
    ByteCursor cut(cut_bytes);
    EXPECT_FALSE(cut.read_varint(v));
    EXPECT_TRUE(cut.overran());

    // Varint 3 unzigzags to -2 and 4 to 2, read in order from one cursor.
    std::int64_t z = 0;
    const std::string zig_bytes = bytes({0x03, 0x04});
    ByteCursor zig(zig_bytes);
    ASSERT_TRUE(t::read_zigzag(zig, z));
    EXPECT_EQ(z, -2);
    ASSERT_TRUE(t::read_zigzag(zig, z));
    EXPECT_EQ(z, 2);
}

TEST(ThriftCompact, SkipsEveryNestedKind) {
    // Fields: 1 bool true, 2 byte, 3 i16, 4 i64, 5 binary "ab", 6 list<i32>{1,2},
    // 7 set<bool>{1}, 8 map<binary,struct>{"k": {1: i32}}, 9 empty map, then
    // a long-form field id 300 of type i32, then stop.
    const std::string s = bytes({0x11, 0x13, 0x7F, 0x14, 0x02, 0x16, 0x06, 0x18, 0x02, 'a', 'b',
                                 0x19, 0x25, 0x02, 0x04, 0x1A, 0x11, 0x01, 0x1B, 0x01, 0x8C, 0x01, 'k',
                                 0x15, 0x08, 0x00, 0x1B, 0x00, 0x05, 0xD8, 0x04, 0x02, 0x00});
    // The last header, 0x05, has delta 0, so its id follows as the zigzag varint 0xD8 0x04, which
    // is 600 and decodes to 300.
    std::size_t used = 0;
    ASSERT_TRUE(skip_struct(s, &used));
    EXPECT_EQ(used, s.size());
}

TEST(ThriftCompact, RejectsUnskippableAndTruncatedValues) {
    // The map case fails on its count check, because a count of 2 with two bytes left exceeds
    // remaining / 2.
    const std::string cases[] = {
        bytes({0x17, 0, 0, 0, 0, 0, 0, 0, 0, 0x00}),  // double
        bytes({0x1D}),                                 // undefined type nibble
        bytes({0x19, 0x35, 0x02}),                     // list of 3 with 1 element present
        bytes({0x19, 0xF5, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}),  // count far beyond the input
        bytes({0x18, 0x05, 'a', 'b'}),                 // binary cut short
        bytes({0x15, 0x02}),                           // struct without stop byte
        bytes({0x1B, 0x02, 0x55, 0x02}),               // map cut short
    };
    for (const std::string& s : cases) EXPECT_FALSE(skip_struct(s)) << testing::PrintToString(s);
}

TEST(ThriftCompact, BoundsNesting) {
    std::string nested;
    // Each 0x1C opens field 1 as a struct one level deeper, so the 100-deep chain passes
    // kMaxNesting and fails before reaching any stop byte.
    for (int i = 0; i < 100; ++i) nested += bytes({0x1C});  // field 1: struct, again and again
    nested += std::string(100, '\0');
    EXPECT_FALSE(skip_struct(nested));
    std::string shallow;
    for (int i = 0; i < 20; ++i) shallow += bytes({0x1C});
    // Twenty nested structs plus the outer one need 21 stop bytes.
    shallow += std::string(21, '\0');
    EXPECT_TRUE(skip_struct(shallow));
}

TEST(ThriftCompact, BooleanFieldForms) {
    bool b = false;
    // The nibble forms read nothing, so they succeed on an empty cursor.
    ByteCursor none("");
    ASSERT_TRUE(t::read_bool_field(none, t::kBoolTrue, b));
    EXPECT_TRUE(b);
    ASSERT_TRUE(t::read_bool_field(none, t::kBoolFalse, b));
    EXPECT_FALSE(b);
    const std::string one_bytes = bytes({0x01, 0x02, 0x00, 0x03});
    ByteCursor one(one_bytes);
    ASSERT_TRUE(t::read_bool_field(one, t::kByte, b));
    EXPECT_TRUE(b);
    ASSERT_TRUE(t::read_bool_field(one, t::kByte, b));
    EXPECT_FALSE(b);
    ASSERT_TRUE(t::read_bool_field(one, t::kByte, b));
    EXPECT_FALSE(b);
    // Byte 0x03 is above 2 and is refused.
    EXPECT_FALSE(t::read_bool_field(one, t::kByte, b));
}

TEST(ThriftCompact, PageHeaderDefaultsAndTypeChecks) {
    parquet::PageHeader h;
    // type 3, sizes 10 and 20, then a v2 header with num_values 4 and is_compressed false.
    const std::string c_bytes = bytes({0x15, 0x06, 0x15, 0x14, 0x15, 0x28, 0x5C, 0x15, 0x08, 0x62, 0x00, 0x00});
    // Zigzag varints 0x06, 0x14 and 0x28 give 3, 10 and 20; header 0x5C is field 8 (delta 5) of
    // struct type, and inside it 0x62 is field 7 with the boolean-false nibble.
    ByteCursor c(c_bytes);
    ASSERT_TRUE(parquet::decode_page_header(c, h));
    EXPECT_EQ(h.type, 3);
    EXPECT_EQ(h.uncompressed_page_size, 10);
    EXPECT_EQ(h.compressed_page_size, 20);
    ASSERT_TRUE(h.has_data_page_header_v2);
    EXPECT_EQ(h.data_page_header_v2.num_values, 4);
    EXPECT_FALSE(h.data_page_header_v2.is_compressed);
    EXPECT_FALSE(h.has_data_page_header);
    EXPECT_EQ(h.data_page_header.definition_level_encoding, 3);

    // Field 1 given as i64 instead of i32.
    const std::string wrong_bytes = bytes({0x16, 0x06, 0x00});
    ByteCursor wrong(wrong_bytes);
    EXPECT_FALSE(parquet::decode_page_header(wrong, h));
    // "PAR1" reads as an empty header: 'P' carries type nibble 0.
    ByteCursor magic("PAR1");
    ASSERT_TRUE(parquet::decode_page_header(magic, h));
    EXPECT_EQ(h.type, -1);
    // Only the one stop byte is consumed.
    EXPECT_EQ(magic.position(), 1u);
}
