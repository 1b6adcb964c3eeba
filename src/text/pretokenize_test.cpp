// Pre-tokenizer and byte-level alphabet.
#include "text/pretokenize.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "text/byte_level.hpp"
#include "text/utf8.hpp"

namespace {

using V = std::vector<std::string>;

TEST(Pretokenize, AttachesWhitespaceToTheFollowingWord) {
    const std::vector<std::pair<std::string, V>> cases = {
        {"Hello world", V{"Hello", " world"}},
        {"  a\tb ", V{"  a", "\tb", " "}},
        {" \t\n", V{" \t\n"}},
        {"", V{}},
        {"it's 3.14, ok", V{"it's", " 3.14,", " ok"}},
        {"a\xE3\x80\x80" "b\xC2\xA0" "c", V{"a", "\xE3\x80\x80" "b", "\xC2\xA0" "c"}},
        {"a\xE2\x80\x8B" "b\xEF\xBB\xBF" "c", V{"a\xE2\x80\x8B" "b\xEF\xBB\xBF" "c"}},
        {"x\xFFy z", V{"x\xEF\xBF\xBDy", " z"}},
        {"a  \n\n  b", V{"a", "  \n\n  b"}},
        {"\xC3\x41 \xC3", V{"\xC3\x81", " \xEF\xBF\xBD"}},
    };
    for (const auto& [text, tokens] : cases) {
        EXPECT_EQ(pretokenize(text), tokens) << testing::PrintToString(text);
    }
}

TEST(Pretokenize, ConcatenationGivesBackWellFormedText) {
    const std::string text = "  Der Bär\tläuft\n\n schnell\xE2\x80\xAF \xE4\xB8\xAD\xE6\x96\x87  ";
    std::string joined;
    for (const auto& t : pretokenize(text)) joined += t;
    EXPECT_EQ(joined, text);
}

TEST(ByteLevel, TableIsTheGpt2Mapping) {
    const auto cps = build_byte_to_unicode_cp();
    EXPECT_EQ(cps[0x20], 0x120u);
    EXPECT_EQ(cps[0x0A], 0x10Au);
    EXPECT_EQ(cps[0x0D], 0x10Du);
    EXPECT_EQ(cps[0x09], 0x109u);
    EXPECT_EQ(cps[0x7F], 0x121u);
    EXPECT_EQ(cps[0xA0], 0x142u);
    EXPECT_EQ(cps[0xAD], 0x143u);
    EXPECT_EQ(cps[0x00], 0x100u);
    EXPECT_EQ(cps['A'], static_cast<std::uint32_t>('A'));
    EXPECT_EQ(cps[0xFF], 0xFFu);
    const std::set<std::uint32_t> distinct(cps.begin(), cps.end());
    EXPECT_EQ(distinct.size(), 256u);
    for (auto cp : cps) EXPECT_FALSE(is_whitespace_codepoint(cp));

    const auto strs = build_byte_to_unicode_str(cps);
    for (unsigned b = 0; b < 256; ++b) {
        const bool one_byte = b >= 0x21 && b <= 0x7E;
        EXPECT_EQ(strs[b].size(), one_byte ? 1u : 2u) << b;
    }
    EXPECT_EQ(strs[0x41], "A");
}

TEST(ByteLevel, EncodeMapsEveryByte) {
    const auto strs = build_byte_to_unicode_str(build_byte_to_unicode_cp());
    EXPECT_EQ(byte_level_encode(" world", strs), "\xC4\xA0world");
    EXPECT_EQ(byte_level_encode(std::string("\x00\xFF", 2), strs), "\xC4\x80\xC3\xBF");
    // A lone 0xFF has already become EF BF BD in the pre-token.
    const auto tokens = pretokenize("a\xFF");
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(byte_level_encode(tokens[0], strs), "a\xC3\xAF\xC2\xBF\xC2\xBD");
}

TEST(ByteLevel, OrderOfFormsWithoutRewriting) {
    // Bytes the alphabet keeps (sorted among themselves), bytes it moves past
    // them (blank, controls, DEL, most high bytes) and prefixes.
    const auto strs = build_byte_to_unicode_str(build_byte_to_unicode_cp());
    const std::string bytes = std::string("\x00 !A~\x7F\xA0\xA1\xAD\xAE\xFF", 11);
    std::uint64_t state = 5;
    std::vector<std::string> words{""};
    for (int i = 0; i < 300; ++i) {
        std::string w;
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        for (std::uint64_t n = (state >> 33) % 4, s = state; n > 0; --n, s >>= 7) w += bytes[(s >> 40) % bytes.size()];
        words.push_back(w);
    }
    for (const auto& a : words) {
        for (const auto& b : words) {
            ASSERT_EQ(byte_level_less(a, b), byte_level_encode(a, strs) < byte_level_encode(b, strs))
                << testing::PrintToString(a) << " vs " << testing::PrintToString(b);
        }
    }
}

}  // namespace

namespace {

// The pre-tokenizer and word splitter written the plain way, one code point
// at a time, to check the fast scanners against.
std::vector<std::string> reference_pretokenize(std::string_view text) {
    std::vector<std::string> out;
    std::string word, pending;
    std::size_t pos = 0;
    std::uint32_t cp = 0;
    while (next_codepoint(text, pos, cp)) {
        std::string enc;
        append_utf8(cp, enc);
        if (is_whitespace_codepoint(cp)) {
            if (!word.empty()) out.push_back(std::move(word)), word.clear();
            pending += enc;
        } else {
            if (word.empty()) word = std::move(pending), pending.clear();
            word += enc;
        }
    }
    if (!word.empty()) out.push_back(word);
    else if (!pending.empty()) out.push_back(pending);
    return out;
}

std::vector<std::string> reference_words(std::string_view text) {
    std::vector<std::string> out;
    std::string word;
    std::size_t pos = 0;
    std::uint32_t cp = 0;
    while (next_codepoint(text, pos, cp)) {
        if (is_whitespace_codepoint(cp)) {
            if (!word.empty()) out.push_back(word), word.clear();
        } else {
            append_utf8(cp, word);
        }
    }
    if (!word.empty()) out.push_back(word);
    return out;
}

TEST(Pretokenize, FastScannersMatchThePlainAlgorithmOnRandomText) {
    // Pieces chosen to land on every offset of the 32-byte blocks: letters,
    // ASCII whitespace and controls, multi-byte whitespace and non-whitespace
    // (some crossing a block's end), malformed bytes and a lead byte cut off
    // at the end. The first six make up most of the text, so blocks cut by
    // their masks alone are common too.
    const std::vector<std::string> pieces = {
        "a", "b", "Z", " ", "\xC3\xA9", "\xE6\x9D\xB1", "~", "\x7F", "\t", "\n", "\r", "\x01", "\x1F",
        "\xC2\xA0", "\xE3\x80\x80", "\xE2\x80\x8B", "\xEF\xBB\xBF", "\xF0\x9F\x98\x80", "\xFF", "\x80",
        "\xC3\x41", "\xE2\x82",
        // Overlong forms, surrogates and code points past U+10FFFF, bad lead
        // bytes, and the multi-byte whitespace of every lead byte.
        "\xC0\x80", "\xC1\xBF", "\xE0\x80\x80", "\xE0\x9F\xBF", "\xE0\xA0\x80", "\xF0\x8F\xBF\xBF",
        "\xF0\x90\x80\x80", "\xF4\x90\x80\x80", "\xF7\xBF\xBF\xBF", "\xF8\x88\x80\x80\x80", "\xED\xA0\x80",
        "\xC2\x85", "\xC2\x84", "\xE1\x9A\x80", "\xE1\xA0\x8E", "\xE2\x80\x8A", "\xE2\x80\xA8",
        "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x81", "\xE1\x9A\x81"};
    std::uint64_t state = 12345;
    auto next = [&] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<std::size_t>(state >> 33);
    };
    for (int round = 0; round < 5000; ++round) {
        std::string text;
        const std::size_t len = next() % 150;
        const std::size_t rare = 4 + next() % 60;  // one piece in `rare` is drawn from the whole list
        for (std::size_t i = 0; i < len; ++i) {
            text += next() % rare ? pieces[next() % 6] : pieces[next() % pieces.size()];
        }
        ASSERT_EQ(pretokenize(text), reference_pretokenize(text)) << testing::PrintToString(text);
        ASSERT_EQ(split_whitespace_words(text), reference_words(text)) << testing::PrintToString(text);
    }
}

}  // namespace
