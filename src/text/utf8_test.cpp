// Lenient UTF-8 decoding, re-encoding, counting, truncation and splitting.
#include "text/utf8.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "text/json_escape.hpp"

namespace {

// One decoding case: the input bytes, the code point expected from a single call starting at
// position 0, and the position expected after it.
struct DecodeCase {
    std::string bytes;
    std::uint32_t cp;
    std::size_t advance;
};

// The second byte of a lead is taken as a continuation without being checked. For "\xC3\x41":
// (0xC3 & 0x1F) << 6 = 0xC0, OR (0x41 & 0x3F) = 0x01, gives 0xC1 over 2 bytes. A sequence cut off
// by the end yields U+FFFD and advances only past its lead.
TEST(Utf8, NextCodepointDecodesLeniently) {
    const std::vector<DecodeCase> cases = {
        {"A", 'A', 1},
        {"\xC3\xA9", 0xE9, 2},
        {"\xE2\x82\xAC", 0x20AC, 3},
        {"\xF0\x9F\x98\x80", 0x1F600, 4},
        {"\xC3", 0xFFFD, 1},              // two-byte lead at the last position
        {"\xE2\x82", 0xFFFD, 1},          // three-byte lead cut short
        {"\xF0\x9F\x98", 0xFFFD, 1},      // four-byte lead cut short
        {"\xC3\x41", 0xC1, 2},            // the ASCII byte is swallowed
        {"\xC0\x80", 0x00, 2},            // overlong form decodes to its value
        {"\x80", 0xFFFD, 1},              // stray continuation byte
        {"\xBF\x41", 0xFFFD, 1},
        {"\xF8\x80\x80\x80\x80", 0xFFFD, 1},
        {"\xFF", 0xFFFD, 1},
        {"\xED\xA0\x80", 0xD800, 3},      // surrogates are not filtered
        {"\xF7\xBF\xBF\xBF", 0x1FFFFF, 4},
    };
    for (const auto& c : cases) {
        std::size_t pos = 0;
        std::uint32_t cp = 0;
        // ASSERT ends the test on the first case that returns false, because cp and pos would mean
        // nothing then. PrintToString escapes the bytes in the failure message.
        ASSERT_TRUE(next_codepoint(c.bytes, pos, cp)) << testing::PrintToString(c.bytes);
        EXPECT_EQ(cp, c.cp) << testing::PrintToString(c.bytes);
        EXPECT_EQ(pos, c.advance) << testing::PrintToString(c.bytes);
    }
}

// Both at the end (pos 3) and past it (pos 9), the call must return false and leave pos and cp
// exactly as they were.
TEST(Utf8, NextCodepointAtEndTouchesNothing) {
    std::size_t pos = 3;
    std::uint32_t cp = 77;
    EXPECT_FALSE(next_codepoint("abc", pos, cp));
    EXPECT_EQ(pos, 3u);
    EXPECT_EQ(cp, 77u);
    pos = 9;
    EXPECT_FALSE(next_codepoint("abc", pos, cp));
    EXPECT_EQ(pos, 9u);
}

// Decodes step by step and appends each code point's encoding, so the output length follows the
// decoder's steps, not the input bytes.
std::string reencode(std::string_view text) {
    std::string out;
    std::size_t pos = 0;
    std::uint32_t cp = 0;
    while (next_codepoint(text, pos, cp)) append_utf8(cp, out);
    return out;
}

TEST(Utf8, ReencodingRoundTrips) {
    // Well-formed text (including surrogates and values past U+10FFFF, which
    // the decoder does not filter) comes back byte for byte.
    for (const std::string s : {"", "plain ascii", "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80 \xE4\xB8\xAD",
                                "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xF7\xBF\xBF\xBF"}) {
        EXPECT_EQ(reencode(s), s);
    }
    // Malformed input comes back as the encoding of what was decoded.
    EXPECT_EQ(reencode("\xC3\x41"), "\xC3\x81");
    // The expected value needs an explicit length: a literal holding only "\0" would construct an
    // empty string.
    EXPECT_EQ(reencode(std::string("\xC0\x80", 2)), std::string(1, '\0'));
    // The literal is split so that "b" is not read as another hex digit of the \xFF escape.
    EXPECT_EQ(reencode("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    // Two replacements come back: the lead E2 is cut short and gives U+FFFD advancing one byte,
    // then 82 is a stray continuation that gives another.
    EXPECT_EQ(reencode("\xE2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

// The first and last value of each encoded length from one to four bytes, plus 0x1FFFFF, which is
// past U+10FFFF and still takes four bytes.
TEST(Utf8, AppendUtf8ByRange) {
    const std::vector<std::pair<std::uint32_t, std::string>> cases = {
        {0x00, std::string(1, '\0')}, {0x7F, "\x7F"}, {0x80, "\xC2\x80"}, {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"}, {0xFFFF, "\xEF\xBF\xBF"}, {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"}, {0x1FFFFF, "\xF7\xBF\xBF\xBF"},
    };
    for (const auto& [cp, bytes] : cases) {
        // The prefix "x" checks that append_utf8 appends and does not overwrite.
        std::string out = "x";
        append_utf8(cp, out);
        EXPECT_EQ(out, "x" + bytes) << cp;
    }
}

TEST(Utf8, CountAndTruncate) {
    EXPECT_EQ(utf8_char_count(""), 0u);
    // Each stray continuation is one step of its own, so two give a count of 2.
    EXPECT_EQ(utf8_char_count("\x80\x80"), 2u);
    EXPECT_EQ(utf8_char_count("h\xC3\xA9llo"), 5u);
    EXPECT_EQ(utf8_char_count("\xC3"), 1u);
    EXPECT_EQ(skeinwork::tokenize::detail::utf8_char_count("\xE2\x82\xAC!"), 2u);

    // The count is the number of next_codepoint steps, on any bytes: runs of
    // ASCII, leads of every length, stray continuations, sequences cut by the end.
    std::mt19937 rng(7);
    const unsigned char alphabet[] = {'a', ' ', 0x7F, 0x80, 0xBF, 0xC3, 0xA9, 0xE2, 0x82, 0xF0, 0x9F, 0xF8, 0xFF};
    for (int round = 0; round < 2000; ++round) {
        // Lengths run from 0 to 39. About two bytes in three are replaced from the alphabet, and
        // the rest stay 'a'.
        std::string bytes(rng() % 40, 'a');
        for (char& c : bytes) {
            if (rng() % 3 != 0) c = static_cast<char>(alphabet[rng() % sizeof alphabet]);
        }
        std::size_t pos = 0;
        std::size_t steps = 0;
        std::uint32_t cp = 0;
        while (next_codepoint(bytes, pos, cp)) ++steps;
        // json_escape makes the raw bytes readable in a failure message.
        ASSERT_EQ(utf8_char_count(bytes), steps) << json_escape(bytes);
    }

    const std::string hello = "h\xC3\xA9llo";
    // A limit of 2 characters keeps 3 bytes here, since é is two bytes.
    EXPECT_EQ(truncate_utf8(hello, 2), "h\xC3\xA9");
    // A limit of 0 returns the whole text, the same as a limit at or above the count.
    EXPECT_EQ(truncate_utf8(hello, 0), hello);
    EXPECT_EQ(truncate_utf8(hello, 10), hello);
    EXPECT_EQ(truncate_utf8(hello, 5), hello);
    // Each 0xFF counts as one character, so two of the three bytes are kept.
    EXPECT_EQ(truncate_utf8("\xFF\xFF\xFF", 2), "\xFF\xFF");
    EXPECT_EQ(truncate_utf8("", 3), "");
}

TEST(Utf8, SplitCodepoints) {
    // Pieces are re-encoded, so the invalid byte comes back as the three bytes of U+FFFD rather
    // than as itself.
    EXPECT_EQ(split_codepoints("a\xFF" "b"), (std::vector<std::string>{"a", "\xEF\xBF\xBD", "b"}));
    EXPECT_TRUE(split_codepoints("").empty());
    EXPECT_EQ(skeinwork::tokenize::split_codepoints_utf8("\xC3\xA9\xE2\x82\xAC"),
              (std::vector<std::string>{"\xC3\xA9", "\xE2\x82\xAC"}));
}

// Each range's ends are inside, and their direct neighbours are outside. For example, U+2000 to
// U+200A split, but U+200B does not.
TEST(Utf8, WhitespaceSetBoundaries) {
    const std::vector<std::uint32_t> inside = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680,
                                               0x180E, 0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F,
                                               0x205F, 0x3000};
    const std::vector<std::uint32_t> outside = {0x00, 0x08, 0x0E, 0x1F, 0x21, 0x7F, 0x84, 0x86, 0x9F,
                                                0xA1, 0x167F, 0x1FFF, 0x200B, 0x2027, 0x202A, 0x202E,
                                                0x2030, 0x205E, 0x2060, 0x2FFF, 0x3001, 0xFEFF, 0xFFFD};
    for (auto cp : inside) EXPECT_TRUE(is_whitespace_codepoint(cp)) << std::hex << cp;
    for (auto cp : outside) EXPECT_FALSE(is_whitespace_codepoint(cp)) << std::hex << cp;
}

// Words come from decoded code points. "\xC3\x41" therefore yields one word, "\xC3\x81", and
// U+2028 separates words like a space.
TEST(Utf8, SplitWhitespaceWords) {
    using V = std::vector<std::string>;
    const std::vector<std::pair<std::string, V>> cases = {
        {"  a\xC2\xA0" "b\tc  ", V{"a", "b", "c"}},
        {" \t\n\xE3\x80\x80", V{}},
        {"", V{}},
        {"a\xE2\x80\x8B" "b", V{"a\xE2\x80\x8B" "b"}},  // U+200B does not split
        {"x\xEF\xBB\xBFy z", V{"x\xEF\xBB\xBFy", "z"}},  // nor does U+FEFF
        {"a\xFF" "b c", V{"a\xEF\xBF\xBD" "b", "c"}},    // re-encoded, not sliced
        {"\xC3\x41 q", V{"\xC3\x81", "q"}},
        {"one\xE2\x80\xA8two", V{"one", "two"}},
    };
    for (const auto& [text, words] : cases) {
        EXPECT_EQ(split_whitespace_words(text), words) << testing::PrintToString(text);
    }
}

// An empty affix always matches, comparison is case-sensitive, and an affix longer than the text
// never matches.
TEST(Utf8, PrefixAndSuffix) {
    EXPECT_TRUE(starts_with("abc", ""));
    EXPECT_TRUE(skeinwork::tokenize::ends_with("abc", ""));
    EXPECT_TRUE(starts_with("abc", "ab"));
    EXPECT_FALSE(starts_with("abc", "Ab"));
    EXPECT_FALSE(starts_with("a", "abc"));
    EXPECT_TRUE(skeinwork::tokenize::ends_with("abc", "bc"));
    EXPECT_FALSE(skeinwork::tokenize::ends_with("a", "abc"));
}

TEST(JsonEscape, EscapesControlBytesOnly) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\t", "\\t"}, {"\"", "\\\""}, {"\\", "\\\\"}, {"\x01", "\\u0001"}, {"\x1B", "\\u001b"},
        {"\b\f\n\r", "\\b\\f\\n\\r"}, {std::string(1, '\0'), "\\u0000"}, {"\x1F", "\\u001f"},
        {"\xC3\xA9\x7F/", "\xC3\xA9\x7F/"}, {"\xFF", "\xFF"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(json_escape(in), out) << testing::PrintToString(in);
        EXPECT_EQ(skeinwork::tokenize::json_escape(in), out);
    }
}

}  // namespace

// Every limit from 0 to 10 is tried against each text. For "h\xC3\xA9h\xC3\xA9" (6 bytes, 4 code
// points) with min 5, the byte count would pass, but the result must be too_short.
TEST(Utf8, LengthCheckAgreesWithTheCodePointCount) {
    // The byte-count shortcut must never settle a case the count decides
    // otherwise: texts of one- to four-byte code points, limits around them.
    for (const std::string text : {"", "abcd", "h\xC3\xA9h\xC3\xA9", "\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97",
                                   "\xF0\x9F\x98\x80\xF0\x9F\x98\x80", "a\xF0\x9F\x98\x80" "bc\xE4\xB8\xAD"}) {
        const std::uint64_t n = utf8_char_count(text);
        for (std::uint64_t min_chars = 0; min_chars <= 10; ++min_chars) {
            for (std::uint64_t max_chars = 0; max_chars <= 10; ++max_chars) {
                // A short text wins over a long one. A max of 0 means no upper limit, so such a
                // text is never too_long.
                const Utf8Length expected = n < min_chars                          ? Utf8Length::too_short
                                            : max_chars != 0 && n > max_chars ? Utf8Length::too_long
                                                                               : Utf8Length::fits;
                EXPECT_EQ(check_utf8_length(text, min_chars, max_chars), expected)
                    << text << " min " << min_chars << " max " << max_chars;
            }
        }
    }
}
