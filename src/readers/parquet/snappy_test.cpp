/*
 * Table-driven tests of snappy_decompress, where each input is a varint preamble giving the output
 * length followed by tagged elements. One table checks the decoded output for literals and for
 * each copy width, one checks the exact error message for each malformed form, and one checks that
 * a huge preamble fails on the final length comparison.
 */
#include "readers/parquet/snappy.hpp"

#include <gtest/gtest.h>

#include <string>

using parquet::snappy_decompress;

namespace {

// Casts each int to char, so values 0x80 to 0xFF become raw bytes and zero bytes are kept.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s.push_back(static_cast<char>(c));
    return s;
}

}  // namespace

TEST(Snappy, DecodesLiteralsAndCopies) {
    struct Case {
        std::string input;
        std::string want;
    };
    const std::string long_literal(100, 'q');
    // In the first case, preamble 0x05 says five bytes, and tag 0x10 is a literal whose stored
    // length 4 means 4 + 1 bytes, covering "hello".
    const Case cases[] = {
        {bytes({0x05, 0x10}) + "hello", "hello"},
        {bytes({0x00}), ""},
        // A one-byte literal then a length-4 copy from one byte back repeats it.
        {bytes({0x05, 0x00, 0x61, 0x01, 0x01}), "aaaaa"},
        // Literal length in one extra byte (tag 60), then a two-byte-offset copy.
        {bytes({0x68, 0xF0, 0x63}) + long_literal + bytes({0x0E, 0x64, 0x00}),
         long_literal + std::string(4, 'q')},
        // Four-byte offset copy reaching back over "abcd".
        {bytes({0x08, 0x0C}) + "abcd" + bytes({0x0F, 0x04, 0x00, 0x00, 0x00}), "abcdabcd"},
        // Overlapping copy with offset 2 repeats the two-byte pattern.
        {bytes({0x07, 0x04}) + "ab" + bytes({0x05, 0x02}), "abababa"},
    };
    for (const Case& c : cases) {
        std::string out;
        std::string error;
        // ASSERT ends the test at the first failing case and prints the decoder's message.
        ASSERT_TRUE(snappy_decompress(c.input, out, error)) << error;
        EXPECT_EQ(out, c.want);
    }
}

TEST(Snappy, RejectsMalformedBlocks) {
    struct Case {
        std::string input;
        const char* message;
    };
    // In {0x05, 0xF4, 0x01}, tag 0xF4 has length field 61, so two length bytes must follow, but
    // only one is left.
    const Case cases[] = {
        {"", "invalid snappy varint length"},
        {bytes({0x80, 0x80}), "invalid snappy varint length"},
        {std::string(10, '\x80') + bytes({0x01}), "invalid snappy varint length"},
        {bytes({0x06, 0x10}) + "hello", "snappy output length mismatch"},
        {bytes({0x04, 0x10}) + "hello", "snappy output length mismatch"},
        {bytes({0x05, 0xF4, 0x01}), "invalid snappy literal length"},
        {bytes({0x05, 0x10}) + "hell", "truncated snappy literal"},
        {bytes({0x05, 0x00, 0x61, 0x01}), "truncated snappy copy(1)"},
        {bytes({0x05, 0x00, 0x61, 0x02, 0x01}), "truncated snappy copy(2)"},
        {bytes({0x05, 0x00, 0x61, 0x03, 0x01, 0x00, 0x00}), "truncated snappy copy(4)"},
        {bytes({0x05, 0x00, 0x61, 0x01, 0x00}), "invalid snappy copy offset"},
        {bytes({0x05, 0x00, 0x61, 0x01, 0x02}), "invalid snappy copy offset"},
        {bytes({0x04, 0x01, 0x01}), "invalid snappy copy offset"},
    };
    for (const Case& c : cases) {
        std::string out;
        std::string error;
        EXPECT_FALSE(snappy_decompress(c.input, out, error));
        // Messages are compared verbatim, so rewording an error string in snappy.cpp breaks this
        // table.
        EXPECT_EQ(error, c.message);
    }
}

// The first allocation is the smaller of the preamble and input size times kMaxExpansion plus 64,
// so only the final length check rejects this input.
TEST(Snappy, HugePreambleDoesNotAllocateItsClaim) {
    // The preamble claims about 2^63 bytes; decoding must fail cleanly.
    std::string input = std::string(8, '\xFF') + bytes({0x7F}) + bytes({0x10}) + "hello";
    std::string out;
    std::string error;
    EXPECT_FALSE(snappy_decompress(input, out, error));
    EXPECT_EQ(error, "snappy output length mismatch");
}
