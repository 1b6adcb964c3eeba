// The Python Tokenizer's own logic: special tokens, the threaded batch
// against one-by-one encoding, and the cache pool across loads.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/python_tokenizer.hpp"

using skeinwork::tokenize::FlatIds;
using skeinwork::tokenize::PythonTokenizer;

namespace {

std::string write_temp(const std::string& name, const std::string& content) {
    const std::string path = ::testing::TempDir() + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

// Whole words map to one id each, so expected ids are easy to spell out.
void load_words(PythonTokenizer& tok) {
    std::string error;
    const std::string path = write_temp(
        "py_tok.json",
        R"({"added_tokens":[{"id":0,"content":"<s>","special":true},{"id":1,"content":"</s>","special":true}],)"
        R"("pre_tokenizer":{"type":"WhitespaceSplit"},"model":{"type":"WordPiece","unk_token":"[UNK]",)"
        R"("vocab":{"<s>":0,"</s>":1,"[UNK]":2,"ab":3,"abc":4,"h\u00e9":5,"hé\u4e2d":6,"hello":7}}})");
    ASSERT_TRUE(tok.load(path, error)) << error;
}

}  // namespace

TEST(PythonTokenizer, BatchOnAnyThreadCountMatchesOneByOne) {
    PythonTokenizer tok;
    load_words(tok);
    tok.min_bytes_per_thread = 1;  // let even this small batch use every worker
    tok.min_bytes_per_block = 1;   // and come in many blocks, finished out of order
    std::vector<std::string> owned;
    const std::vector<std::string> words = {"ab", "hello", "abc", "h\u00e9", "zz", ""};
    for (int i = 0; i < 300; ++i) {
        std::string text;
        for (int j = 0; j <= i % 7; ++j) text += words[(i + j) % words.size()] + " ";
        owned.push_back(i % 11 == 0 ? "" : text);
    }
    const std::vector<std::string_view> texts(owned.begin(), owned.end());
    std::string error;
    FlatIds expected;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        std::vector<std::uint32_t> one;
        ASSERT_TRUE(tok.encode(texts[i], "<s>", "</s>", false, one, error)) << error;
        expected.ids.insert(expected.ids.end(), one.begin(), one.end());
        expected.offsets.push_back(static_cast<std::int64_t>(expected.ids.size()));
    }
    for (std::uint64_t threads : {0, 1, 2, 3, 8}) {
        FlatIds got;
        ASSERT_TRUE(tok.encode_batch(texts, "<s>", "</s>", threads == 3, threads, got, error)) << error;
        EXPECT_EQ(got.ids, expected.ids) << threads;
        EXPECT_EQ(got.offsets, expected.offsets) << threads;
    }
    FlatIds empty;
    ASSERT_TRUE(tok.encode_batch({}, "", "", false, 2, empty, error));
    EXPECT_TRUE(empty.ids.empty());
    EXPECT_EQ(empty.offsets, (std::vector<std::int64_t>{0}));
    EXPECT_FALSE(tok.encode_batch(texts, "", "</x>", false, 2, empty, error));
    EXPECT_EQ(error, "eos token not found in tokenizer: </x>");

    std::atomic<bool> stop{true};
    EXPECT_FALSE(tok.encode_batch(texts, "", "", false, 2, empty, error, &stop));
    EXPECT_EQ(error, "interrupted");
}

TEST(PythonTokenizer, LoadKeepsThePathAndModelOfTheLastSuccess) {
    PythonTokenizer tok;
    EXPECT_EQ(tok.tokenizer_path(), "");
    std::vector<std::uint32_t> ids;
    std::string error;
    ASSERT_TRUE(tok.encode("ab", "", "", false, ids, error));
    EXPECT_TRUE(ids.empty());
    load_words(tok);
    const auto before = tok.encoder();
    EXPECT_FALSE(tok.load(::testing::TempDir() + "/py_none.json", error));
    EXPECT_EQ(tok.encoder(), before);
    EXPECT_EQ(tok.tokenizer_path(), ::testing::TempDir() + "/py_tok.json");
    ASSERT_TRUE(tok.encode("ab hello", "", "", false, ids, error));
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{3, 7}));
}
