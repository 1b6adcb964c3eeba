// The corpus-to-ids loop: length filter, cut, duplicates, error messages and
// stopping.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include "shards/corpus_tokens.hpp"

using skeinwork::tokenize::CorpusTokens;
using skeinwork::tokenize::PieceCache;
using skeinwork::tokenize::PythonTokenizer;
using skeinwork::tokenize::tokenize_inputs;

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

TEST(CorpusTokens, CorpusFilterCutAndDuplicates) {
    PythonTokenizer tok;
    load_words(tok);
    const auto model = tok.encoder();
    PieceCache cache;
    // Code points, not bytes: "hé中x" has 4 and is cut to "hé中" at 3.
    const std::string a = write_temp("py_a.jsonl", "{\"text\":\"a\"}\n{\"text\":\"abcd\"}\n{\"text\":\"h\u00e9\u4e2dx\"}\n");
    const std::string b = write_temp("py_b.jsonl", "{\"text\":\"ab\"}\n{\"other\":\"hello\"}\n");
    CorpusTokens out;
    std::string error;
    ASSERT_TRUE(tokenize_inputs(*model, cache, {a, b, "file://" + a}, "text", 2, 3, "", "</s>", "", out, error)) << error;
    EXPECT_EQ(out.token_ids, (std::vector<std::uint32_t>{4, 1, 6, 1, 3, 1}));
    EXPECT_EQ(out.doc_offsets, (std::vector<std::int64_t>{0, 2, 4, 6}));
    EXPECT_EQ(out.doc_lengths, (std::vector<std::int64_t>{2, 2, 2}));
    EXPECT_EQ(out.num_skipped, 1u);
    EXPECT_EQ(out.source_names, (std::vector<std::string>{a, b}));
    EXPECT_EQ(out.doc_source, (std::vector<std::size_t>{0, 0, 1}));

    ASSERT_TRUE(tokenize_inputs(*model, cache, {a}, "text", 0, 0, "<s>", "", "", out, error));
    EXPECT_EQ(out.token_ids, (std::vector<std::uint32_t>{0, 2, 0, 2, 0, 2}));
    EXPECT_EQ(out.num_skipped, 0u);
}

TEST(CorpusTokens, CorpusErrors) {
    PythonTokenizer tok;
    load_words(tok);
    const auto model = tok.encoder();
    PieceCache cache;
    CorpusTokens out;
    std::string error;
    const std::string missing = ::testing::TempDir() + "/py_missing.jsonl";
    // Special tokens are checked before any input is touched.
    EXPECT_FALSE(tokenize_inputs(*model, cache, {missing}, "text", 1, 0, "<b>", "", "", out, error));
    EXPECT_EQ(error, "bos token not found in tokenizer: <b>");
    EXPECT_FALSE(tokenize_inputs(*model, cache, {missing}, "text", 1, 0, "", "", "", out, error));
    EXPECT_EQ(error, "input does not exist: " + missing);

    const std::string broken = write_temp("py_broken.json", "[{\"text\": 5,\n");
    const std::string good = write_temp("py_good.jsonl", "{\"text\":\"ab\"}\n");
    EXPECT_FALSE(tokenize_inputs(*model, cache, {good, broken}, "text", 1, 0, "", "", "", out, error));
    EXPECT_EQ(error, "failed to parse json document: " + broken);
}

TEST(CorpusTokens, StopFlagEndsTheReading) {
    PythonTokenizer tok;
    load_words(tok);
    const auto model = tok.encoder();
    PieceCache cache;
    std::string lines;
    for (int i = 0; i < 1000; ++i) lines += "{\"text\":\"ab hello\"}\n";
    const std::string big = write_temp("py_big.jsonl", lines);
    std::atomic<bool> stop{true};
    CorpusTokens out;
    std::string error;
    EXPECT_FALSE(tokenize_inputs(*model, cache, {big}, "text", 1, 0, "", "", "", out, error, &stop));
    EXPECT_EQ(error, "interrupted");
    stop = false;
    ASSERT_TRUE(tokenize_inputs(*model, cache, {big}, "text", 1, 0, "", "", "", out, error, &stop)) << error;
    EXPECT_EQ(out.doc_lengths.size(), 1000u);
}

TEST(CorpusTokens, LargeCorpusKeepsEveryIdInOrder) {
    // Enough ids that they reach the result in several bulk copies, across
    // two files, with documents of varying length and one huge one.
    PythonTokenizer tok;
    load_words(tok);
    const auto model = tok.encoder();
    PieceCache cache;
    std::vector<std::string> files;
    std::vector<std::uint32_t> expected;
    std::vector<std::int64_t> offsets{0};
    for (int f = 0; f < 2; ++f) {
        std::string lines;
        for (int i = 0; i < 6000; ++i) {
            std::string text;
            // One document far larger than the rest, between ordinary ones.
            const int words = f == 0 && i == 3000 ? 100000 : (i + f) % 9 + 1;
            for (int k = 0; k < words; ++k) {
                text += "ab ";
                expected.push_back(3);
            }
            lines += "{\"text\":\"" + text + "hello\"}\n";
            expected.insert(expected.end(), {7, 1});
            offsets.push_back(static_cast<std::int64_t>(expected.size()));
        }
        files.push_back(write_temp("py_large_" + std::to_string(f) + ".jsonl", lines));
    }
    CorpusTokens out;
    std::string error;
    ASSERT_TRUE(tokenize_inputs(*model, cache, files, "text", 1, 0, "", "</s>", "", out, error)) << error;
    ASSERT_GT(expected.size(), 4u * 16 * 1024);
    EXPECT_EQ(out.token_ids, expected);
    EXPECT_EQ(out.doc_offsets, offsets);
    EXPECT_EQ(out.doc_lengths.size(), 12000u);
    EXPECT_EQ(out.doc_lengths[5], 8);
}
