// tokenizer.json reader: accepted forms, rejected documents, hostile input.
#include <gtest/gtest.h>

#include <string>

#include "text/json_escape.hpp"
#include "text/pretokenize.hpp"
#include "tokenizer/tokenizer_json.hpp"

using skeinwork::tokenize::ModelKind;
using skeinwork::tokenize::TokenizerData;
using skeinwork::tokenize::detail::describe_load_warnings;
using skeinwork::tokenize::detail::parse_tokenizer_json_content;

namespace {

bool parse(const std::string& doc, TokenizerData& data) { return parse_tokenizer_json_content(doc, data); }

std::uint32_t id_of(const TokenizerData& d, const std::string& token) {
    auto it = d.vocab.find(token);
    return it == d.vocab.end() ? 0xFFFFFFFFu : it->second;
}

TEST(TokenizerJson, ReadsModelAddedTokensAndPreTokenizer) {
    TokenizerData d;
    ASSERT_TRUE(parse(R"({"version":"1.0","added_tokens":[{"id":7,"content":"x","special":true},
        {"content":"noid"},{"id":9,"content":"y"},{"id":8,"content":"y"}],
        "pre_tokenizer":{"type":"Sequence","pretokenizers":[{"type":"WhitespaceSplit"}]},
        "decoder":{"type":"ByteLevel","nested":[1,2.5e-3,-4,{"a":[null,true,false]}]},
        "model":{"type":"WordPiece","unk_token":"[UNK]","continuing_subword_prefix":"@@",
                 "max_input_chars_per_word":100,"vocab":{"x":1,"[UNK]":0,"a":4294967295,},},
        } trailing garbage {{{)",
                      d));
    EXPECT_EQ(d.model_kind, ModelKind::WordPiece);
    EXPECT_FALSE(d.whitespace_pretokenizer);  // only a top-level type counts
    EXPECT_EQ(d.unk_token, "[UNK]");
    EXPECT_EQ(d.continuing_subword_prefix, "@@");
    EXPECT_EQ(id_of(d, "x"), 7u);  // added tokens win over the model vocabulary
    EXPECT_EQ(id_of(d, "y"), 8u);  // later added entry wins
    EXPECT_EQ(id_of(d, "noid"), 0xFFFFFFFFu);
    EXPECT_EQ(id_of(d, "a"), 4294967295u);
    EXPECT_EQ(d.vocab.size(), 4u);
}

TEST(TokenizerJson, NullUnknownTokenAndPrefixMeanNotSet) {
    // Other writers emit null for an unset unknown token or prefix.
    TokenizerData d;
    ASSERT_TRUE(parse(R"({"model":{"unk_token":"u","unk_token":null,"continuing_subword_prefix":null,"vocab":{"a":0}}})", d));
    EXPECT_EQ(d.unk_token, "u");
    EXPECT_EQ(d.continuing_subword_prefix, "##");
}

TEST(TokenizerJson, PreTokenizerTypes) {
    struct Case {
        const char* pre;
        bool whitespace;
    };
    for (const Case& c : {Case{R"("pre_tokenizer":null)", false}, Case{R"("pre_tokenizer":{"type":"Whitespace"})", true},
                          Case{R"("pre_tokenizer":{"type":"WhitespaceSplit"})", true},
                          Case{R"("pre_tokenizer":{"type":"WhitespaceSplit"},"pre_tokenizer":{"type":"ByteLevel"})", false},
                          Case{R"("pre_tokenizer":{"type":"Whitespace"},"pre_tokenizer":{"type":"Metaspace"})", true},
                          Case{R"("pre_tokenizer":17)", false}}) {
        TokenizerData d;
        ASSERT_TRUE(parse(std::string("{") + c.pre + R"(,"model":{"vocab":{"a":0}}})", d)) << c.pre;
        EXPECT_EQ(d.whitespace_pretokenizer, c.whitespace) << c.pre;
    }
}

// The splitters this project writes are recognised by their members, in any
// member order and spacing (as another tool would save the file again); any
// change in them makes the pre-tokenizer foreign: ignored, and said so.
TEST(TokenizerJson, OwnSplittersAndForeignPreTokenizers) {
    const std::string ws = json_escape(whitespace_run_pattern());
    const std::string pre = json_escape(pretoken_pattern());
    const std::string ours_bytes = R"({"type":"Sequence","pretokenizers":[{"type":"Split","pattern":{"Regex":")" + pre +
                                   R"("},"behavior":"Isolated","invert":false},{"type":"ByteLevel","add_prefix_space":false,"trim_offsets":true,"use_regex":false}]})";
    const std::string ours_words = R"({"type":"Split","pattern":{"Regex":")" + ws + R"("},"behavior":"Removed","invert":false})";
    auto replaced = [](std::string text, const std::string& from, const std::string& to) {
        return text.replace(text.find(from), from.size(), to);
    };
    struct Case {
        std::string pre_tokenizer;
        bool start;  // whitespace mode before this member
        bool whitespace;
        std::string ignored;
    };
    const Case cases[] = {
        {ours_bytes, true, false, ""},
        {ours_words, false, true, ""},
        {"{\n  \"invert\": false,\n  \"behavior\": \"Removed\",\n  \"pattern\": {\"Regex\": \"" + ws +
             "\"},\n  \"type\": \"Split\"\n}",
         false, true, ""},
        {replaced(ours_bytes, R"("use_regex":false)", R"("use_regex":true)"), true, true, "Sequence(Split, ByteLevel)"},
        {replaced(ours_bytes, R"("add_prefix_space":false)", R"("add_prefix_space":true)"), false, false,
         "Sequence(Split, ByteLevel)"},
        {replaced(ours_words, "Removed", "Isolated"), false, false, "Split"},
        {replaced(ours_words, R"("invert":false)", R"("invert":true)"), false, false, "Split"},
        {replaced(ours_words, "+\"", "*\""), false, false, "Split"},
        {replaced(ours_words, R"({"Regex")", R"({"String")"), false, false, "Split"},
        {R"({"type":"Sequence","pretokenizers":[{"type":"WhitespaceSplit"},{"type":"Digits"}]})", false, false,
         "Sequence(WhitespaceSplit, Digits)"},
        {R"({"type":"Metaspace","replacement":"\u2581","prepend_scheme":"always","split":true})", false, false,
         "Metaspace"},
        {R"({"type":"BertPreTokenizer"})", true, true, "BertPreTokenizer"},
        {R"({"type":"ByteLevel","add_prefix_space":true,"use_regex":true})", true, false,
         "ByteLevel (use_regex, add_prefix_space)"},
        {R"({"type":"ByteLevel","add_prefix_space":false})", true, false, "ByteLevel (use_regex)"},
        {R"({"type":"ByteLevel","add_prefix_space":true,"use_regex":false})", true, false,
         "ByteLevel (add_prefix_space)"},
        {R"({"type":"ByteLevel","add_prefix_space":false,"use_regex":false})", true, false, ""},
        {R"({"type":"Whitespace"})", false, true, ""},
        {"null", true, true, ""},
        {R"({"type":"Metaspace"},"pre_tokenizer":null)", true, true, ""},  // the later member decides
    };
    for (const auto& c : cases) {
        TokenizerData d;
        d.whitespace_pretokenizer = c.start;
        ASSERT_TRUE(parse(R"({"pre_tokenizer":)" + c.pre_tokenizer + R"(,"model":{"vocab":{"a":0}}})", d)) << c.pre_tokenizer;
        EXPECT_EQ(d.whitespace_pretokenizer, c.whitespace) << c.pre_tokenizer;
        EXPECT_EQ(d.ignored_pre_tokenizer, c.ignored) << c.pre_tokenizer;
    }
}

TEST(TokenizerJson, WarningsForIgnoredPartsAndSharedIds) {
    struct Case {
        std::string members;
        std::vector<std::string> warnings;
    };
    const std::string tail = " in tokenizer.json: /m/t.json";
    const Case cases[] = {
        {R"("normalizer":null,"post_processor":null)", {}},
        {R"("normalizer":{"type":"BertNormalizer","lowercase":true},"pre_tokenizer":{"type":"BertPreTokenizer"},)"
         R"("post_processor":{"type":"TemplateProcessing","single":[{"SpecialToken":{"id":"[CLS]","type_id":0}},)"
         R"({"Sequence":{"id":"A","type_id":0}}],"special_tokens":{}})",
         {"ignoring normalizer BertNormalizer" + tail, "ignoring pre_tokenizer BertPreTokenizer" + tail,
          "ignoring post_processor TemplateProcessing" + tail}},
        {R"("normalizer":{"type":"Sequence","normalizers":[{"type":"NFC"},{"type":"Lowercase"}]})",
         {"ignoring normalizer Sequence(NFC, Lowercase)" + tail}},
        {R"("normalizer":{"type":"NFC"},"normalizer":null)", {}},
        {R"("post_processor":{"type":"ByteLevel","trim_offsets":true})", {}},
        {R"("post_processor":{"type":"TemplateProcessing","single":[{"Sequence":{"id":"A","type_id":0}}]})", {}},
        {R"("post_processor":{"type":"BertProcessing","sep":["[SEP]",1],"cls":["[CLS]",0]})",
         {"ignoring post_processor BertProcessing" + tail}},
        {R"("post_processor":{"type":"Sequence","processors":[{"type":"ByteLevel"},)"
         R"({"type":"TemplateProcessing","single":[{"SpecialToken":{"id":"<s>","type_id":0}}]}]})",
         {"ignoring post_processor Sequence(ByteLevel, TemplateProcessing)" + tail}},
        {R"("post_processor":{"type":"Sequence","processors":[{"type":"ByteLevel"}]})", {}},
        {R"("normalizer":{"lowercase":true})", {"ignoring normalizer (no type)" + tail}},
        {R"("added_tokens":[{"id":1,"content":"d"},{"id":2,"content":"e
"}])",
         {R"(2 ids are shared by several tokens (id 1: "b", "d") in tokenizer.json: /m/t.json)"}},
    };
    for (const auto& c : cases) {
        TokenizerData d;
        const std::string doc = "{" + c.members + R"(,"model":{"vocab":{"a":0,"b":1,"c":2}}})";
        ASSERT_TRUE(parse(doc, d)) << doc;
        EXPECT_EQ(describe_load_warnings(d, "/m/t.json"), c.warnings) << doc;
    }
}

// Documents that would load and then lose text are refused: no model
// vocabulary (added tokens are never found inside text), or a WordPiece or
// Unigram model whose unknown token the vocabulary lacks.
TEST(TokenizerJson, RefusesDocumentsThatWouldDropText) {
    struct Case {
        const char* doc;
        bool ok;
        const char* unk;
    };
    const Case cases[] = {
        {R"({"added_tokens":[{"id":0,"content":"<|endoftext|>"}]})", false, ""},
        {R"({"model":{"type":"BPE","vocab":{}},"added_tokens":[{"id":0,"content":"<s>"}]})", false, ""},
        {R"({"model":{"type":"WordPiece","vocab":{"a":0}}})", false, ""},
        {R"({"model":{"type":"WordPiece","unk_token":"[UNK]","vocab":{"a":0}}})", false, ""},
        {R"({"model":{"type":"WordPiece","unk_token":"[UNK]","vocab":{"a":0}},"added_tokens":[{"id":1,"content":"[UNK]"}]})",
         true, "[UNK]"},
        {R"({"model":{"type":"Unigram","unk_id":2,"vocab":[["a",-1],["b",-2]]}})", false, ""},
        {R"({"model":{"type":"Unigram","unk_id":99999999999999999999999,"vocab":[["a",-1]]}})", false, ""},
        {R"({"model":{"type":"Unigram","unk_id":1,"vocab":[["a",-1],["<unk>",-2]]}})", true, "<unk>"},
        {R"({"model":{"type":"Unigram","unk_id":null,"vocab":[["a",-1]]}})", true, ""},
        {R"({"model":{"type":"Unigram","unk_id":-1,"vocab":[["a",-1]]}})", true, ""},
        {R"({"model":{"type":"Unigram","unk_id":7,"vocab":{"a":0,"<unk>":7}}})", true, "<unk>"},
        {R"({"model":{"type":"Unigram","unk_id":3,"vocab":{"a":0,"<unk>":7}}})", false, ""},
        {R"({"model":{"type":"Unigram","unk_token":"<unk>","vocab":[["a",-1]]}})", false, ""},
        {R"({"model":{"type":"BPE","unk_token":"<unk>","vocab":{"a":0}}})", true, "<unk>"},
    };
    for (const auto& c : cases) {
        TokenizerData d;
        EXPECT_EQ(parse(c.doc, d), c.ok) << c.doc;
        if (c.ok) {
            EXPECT_EQ(d.unk_token, c.unk) << c.doc;
        }
    }
}

TEST(TokenizerJson, VocabularyArrayScoresAndRunningIds) {
    TokenizerData d;
    ASSERT_TRUE(parse(R"({"model":{"type":"Unigram","vocab":[["a",-1.5],["",-2.0],["b"],"bare",["c",-3,"extra",[1]],
        ["d",1e],["e",-],["f",+2.5E+1,]]}})",
                      d));
    EXPECT_EQ(d.model_kind, ModelKind::Unigram);
    EXPECT_EQ(id_of(d, "a"), 0u);
    EXPECT_EQ(id_of(d, "b"), 1u);
    EXPECT_EQ(id_of(d, "c"), 2u);
    EXPECT_EQ(id_of(d, "d"), 3u);  // dangling exponent marker ignored
    EXPECT_EQ(id_of(d, "e"), 0xFFFFFFFFu);  // a lone sign gives no score: dropped
    EXPECT_EQ(id_of(d, "f"), 4u);
    ASSERT_EQ(d.unigram_pieces.size(), 5u);
    EXPECT_DOUBLE_EQ(d.unigram_pieces[0].second, -1.5);
    EXPECT_DOUBLE_EQ(d.unigram_pieces[1].second, 0.0);
    EXPECT_DOUBLE_EQ(d.unigram_pieces[2].second, -3.0);
    EXPECT_DOUBLE_EQ(d.unigram_pieces[3].second, 1.0);
    EXPECT_DOUBLE_EQ(d.unigram_pieces[4].second, 25.0);
}

TEST(TokenizerJson, MergeForms) {
    TokenizerData d;
    ASSERT_TRUE(parse(R"({"model":{"vocab":{"a":0},"merges":["a b c","ab","a "," b",["x","y"],["x",""],["z"],
        ["p","q",3],7,null]}})",
                      d));
    const std::vector<std::pair<std::string, std::string>> want = {{"a", "b c"}, {"", "b"}, {"x", "y"}, {"p", "q"}};
    EXPECT_EQ(d.merges, want);
}

TEST(TokenizerJson, StringEscapes) {
    TokenizerData d;
    ASSERT_TRUE(parse(R"({"model":{"vocab":{"\ud83d\ude00":0,"\ud83dx":1,"\n\t\"\\\/\q":2,"\u00e9\u00C9":3,"\udc00":4}}})",
                      d));
    EXPECT_EQ(id_of(d, "\xF0\x9F\x98\x80"), 0u);
    EXPECT_EQ(id_of(d, "\xED\xA0\xBDx"), 1u);
    EXPECT_EQ(id_of(d, "\n\t\"\\/q"), 2u);
    EXPECT_EQ(id_of(d, "\xC3\xA9\xC3\x89"), 3u);
    EXPECT_EQ(id_of(d, "\xED\xB0\x80"), 4u);
}

TEST(TokenizerJson, RejectsMalformedDocuments) {
    const char* bad[] = {
        "",
        "   ",
        "[]",
        "{}",
        R"({"model":{"vocab":{}}})",
        R"({"model":{"vocab":[]}})",
        R"({"model":{"vocab":{"a":-1}}})",
        R"({"model":{"vocab":{"a":1.0}}})",
        R"({"model":{"vocab":{"a":4294967296}}})",
        R"({"model":{"vocab":{"a":99999999999999999999999}}})",
        R"({"model":{"vocab":{"a":"1"}}})",
        R"({"model":{"vocab":{"a":0},"unk_token":nul}})",
        R"({"model":{"vocab":{"a":0},"unk_token":1}})",
        R"({"model":{"vocab":{"a":0},"continuing_subword_prefix":false}})",
        R"({"model":{"vocab":{"a":0},"type":3}})",
        R"({"model":{"vocab":{"a":0},"merges":{}}})",
        R"({"model":{"vocab":{"a":0},"merges":[[1,"b"]]}})",
        R"({"model":{"vocab":{"a":0},"merges":[[]]}})",
        R"({"model":"x","added_tokens":[]})",
        R"({"model":{"vocab":{"a":0}},"added_tokens":{}})",
        R"({"model":{"vocab":{"a":0}},"added_tokens":[{"id":"1","content":"b"}]})",
        R"({"model":{"vocab":[[1,2]]}})",
        R"({"model":{"vocab":[["a",x]]}})",
        R"({"model":{"vocab":[["a",1.]]}})",
        R"({"model":{"vocab":true}})",
        R"({"model":{"vocab":{"a":0}},"x":tru})",
        R"({"model":{"vocab":{"a":0}},"x":-})",
        R"({"model":{"vocab":{"a":0}},"x":[1 2]})",
        R"({"model":{"vocab":{"a":0}},"x":{"k" 1}})",
        R"({"model":{"vocab":{"a":0}},"x":[,]})",
        R"({"model":{"vocab":{"a":0}} "x":1})",
        R"({"model":{"vocab":{"a\u12":0}}})",
        R"({"model":{"vocab":{"a\)",
        R"({"model":{"vocab":{"a":0})",
        R"({"model":{"vocab":{"a":0},)",
        "{\"model\":{\"vocab\":{\"a\":0}}, \"x\": \x01}",
    };
    for (const char* doc : bad) {
        TokenizerData d;
        EXPECT_FALSE(parse(doc, d)) << doc;
    }
}

TEST(TokenizerJson, HostileInputFailsWithoutCrashing) {
    // Deep nesting in a skipped value must not exhaust the stack.
    std::string deep = R"({"model":{"vocab":{"a":0}},"x":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
    TokenizerData d1;
    EXPECT_FALSE(parse(deep, d1));
    std::string deep_obj = R"({"model":{"vocab":{"a":0}},"x":)";
    for (int i = 0; i < 100000; ++i) deep_obj += "{\"k\":";
    TokenizerData d2;
    EXPECT_FALSE(parse(deep_obj, d2));

    // Every prefix of a valid document is rejected, never read past its end.
    const std::string doc =
        R"({"added_tokens":[{"id":1,"content":"<s>"}],"pre_tokenizer":{"type":"ByteLevel"},)"
        R"("model":{"type":"BPE","unk_token":"u","vocab":{"a":0,"b\u00e9":2},"merges":["a b",["a","b"]]}})";
    TokenizerData full;
    ASSERT_TRUE(parse(doc, full));
    for (std::size_t len = 0; len < doc.size(); ++len) {
        TokenizerData d;
        EXPECT_FALSE(parse(doc.substr(0, len), d)) << len;
    }

    // Binary noise.
    std::string noise;
    std::uint32_t state = 12345;
    for (int i = 0; i < 4096; ++i) {
        state = state * 1103515245u + 12345u;
        noise.push_back(static_cast<char>(state >> 24));
    }
    TokenizerData d3;
    EXPECT_FALSE(parse("{" + noise, d3));
}

}  // namespace
