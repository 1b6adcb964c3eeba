// The JSON scanner on hand-made lines: escapes, surrogates, skipping and
// which key a lookup settles on.
#include "readers/json_scan.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct StringCase {
    std::string text;
    bool ok;
    std::string value;
};

TEST(ParseJsonString, DecodesEscapesAndSurrogates) {
    const StringCase cases[] = {
        {R"("plain")", true, "plain"},
        {R"("q\"b\\s\/")", true, "q\"b\\s/"},
        {R"("\b\f\n\r\t")", true, "\b\f\n\r\t"},
        {R"("\x\%")", true, "x%"},  // unknown escapes stand for the byte itself
        {R"("b\u00e9")", true, "b\xC3\xA9"},
        {R"("\uD83D\uDE00")", true, "\xF0\x9F\x98\x80"},
        {R"("\ud83d")", true, "\xED\xA0\xBD"},
        {R"("\ud83dA")", true, "\xED\xA0\xBD" "A"},
        {R"("\ud83d\u0041")", true, "\xED\xA0\xBD" "A"},
        {R"("\ude00\ud83d")", true, "\xED\xB8\x80\xED\xA0\xBD"},
        {R"("\ud83d\ud83d\ude00")", true, "\xED\xA0\xBD\xF0\x9F\x98\x80"},
        {"\"raw \x01\x7f\xff\xc3\"", true, "raw \x01\x7f\xff\xc3"},
        // Long enough that the escape and the quote sit past a 16-byte block.
        {R"("0123456789abcdefghij\n0123456789abcdefghij")", true, "0123456789abcdefghij\n0123456789abcdefghij"},
        {R"("\u12")", false, ""},
        {R"("\u12g4")", false, ""},
        {R"("\ud83d\u12")", false, ""},
        {R"("unterminated)", false, ""},
        {R"("ends in backslash\)", false, ""},
        {R"(no quote)", false, ""},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string out = "stale";
        std::size_t pos = 0;
        ASSERT_EQ(parse_json_string(c.text, pos, out), c.ok);
        if (c.ok) {
            EXPECT_EQ(out, c.value);
            EXPECT_EQ(pos, c.text.size());
        }
        // The view form agrees with the copying form.
        std::string scratch;
        std::string_view view;
        pos = 0;
        ASSERT_EQ(scan_json_string(c.text, pos, scratch, view), c.ok);
        if (c.ok) { EXPECT_EQ(view, c.value); }
        pos = 0;
        EXPECT_EQ(skip_json_string(c.text, pos), c.ok);
    }
}

TEST(ParseJsonString, StopsJustPastTheClosingQuote) {
    const std::string text = R"(xx"ab"  , "c")";
    std::size_t pos = 2;
    std::string out;
    ASSERT_TRUE(parse_json_string(text, pos, out));
    EXPECT_EQ(out, "ab");
    EXPECT_EQ(pos, 6u);
}

TEST(SkipJsonValue, StepsOverOneValue) {
    struct Case {
        std::string text;
        bool ok;
        std::size_t end;
    };
    const Case cases[] = {
        {"  123, 4", true, 5},
        {"true}", true, 4},
        {"-1.5e3 ", true, 6},
        {"abc", true, 3},
        {R"("a\"b" x)", true, 6},
        {R"({"a": [1, {"b": "}]"}], "c": {}} tail)", true, 32},
        {R"([1, 2} x)", true, 6},  // bracket kinds are not paired
        {R"({"a": 1)", false, 0},
        {R"({"a": "\u12"})", false, 0},
        {R"(["unterminated])", false, 0},
        {"", false, 0},
        {" \t\r\n", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::size_t pos = 0;
        ASSERT_EQ(skip_json_value(c.text, pos), c.ok);
        if (c.ok) { EXPECT_EQ(pos, c.end); }
    }
}

TEST(SkipJsonValue, DeepNestingNeedsNoStack) {
    const std::size_t depth = 1'000'000;
    std::string closed = std::string(depth, '[') + std::string(depth, ']');
    std::size_t pos = 0;
    EXPECT_TRUE(skip_json_value(closed, pos));
    EXPECT_EQ(pos, closed.size());

    std::string open = "{\"text\": \"x\", \"deep\": " + std::string(depth, '{');
    std::string out;
    EXPECT_FALSE(extract_json_field("{\"deep\": " + std::string(depth, '['), "text", out));
    EXPECT_TRUE(extract_json_field(open, "text", out));
    EXPECT_EQ(out, "x");
}

TEST(ExtractJsonField, FindsTheFirstTopLevelKey) {
    struct Case {
        std::string line;
        bool ok;
        std::string value;
    };
    const Case cases[] = {
        {R"({"text": "a"})", true, "a"},
        {R"({"text":"b\u00e9"})", true, "b\xC3\xA9"},
        {R"(  {"id": 7, "text" : "spaced" })", true, "spaced"},
        {R"({"meta": {"text": "inner"}, "text": "outer"})", true, "outer"},
        {R"({"a": "text", "text": "v"})", true, "v"},
        {R"(["text", {"text": "v"}])", true, "v"},
        {R"([{"text": "first"}, {"text": "second"}])", true, "first"},
        {R"({"t\u0065xt": "escaped key"})", true, "escaped key"},
        {R"({"text": "kept"} trailing garbage {)", true, "kept"},
        {R"({"text": ""})", true, ""},
        {R"({"Text": "case matters"})", false, ""},
        {R"({"text": 5, "text": "x"})", false, ""},
        {R"({"text": null})", false, ""},
        {R"({"text": {"text": "nested"}})", false, ""},
        {R"({"id": 1})", false, ""},
        {R"({"text" "a"})", false, ""},
        {R"({"text": "unterminated)", false, ""},
        {R"({"other": {"x": "unterminated}, "text": "a"})", false, ""},
        {R"({"other": "\u00"}, "text": "a"})", false, ""},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::string out;
        ASSERT_EQ(extract_json_field(c.line, "text", out), c.ok);
        if (c.ok) { EXPECT_EQ(out, c.value); }
    }
}

TEST(ExtractJsonField, ValueIsAViewIntoTheLineUnlessEscaped) {
    const std::string line = R"({"text": "no escapes", "more": 1})";
    std::string key_scratch;
    std::string value_scratch;
    std::string_view value;
    ASSERT_TRUE(find_json_field(line, "text", key_scratch, value_scratch, value));
    EXPECT_EQ(value, "no escapes");
    EXPECT_GE(value.data(), line.data());
    EXPECT_LE(value.data() + value.size(), line.data() + line.size());

    ASSERT_TRUE(find_json_field(R"({"text": "a\tb"})", "text", key_scratch, value_scratch, value));
    EXPECT_EQ(value, "a\tb");
    EXPECT_EQ(value.data(), value_scratch.data());
}

}  // namespace
