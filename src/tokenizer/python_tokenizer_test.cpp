// The Python Tokenizer's own logic: element-type names, padded batches and
// the corpus-to-ids loop with its length filter, cut and error messages.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tokenizer/python_tokenizer.hpp"

using skeinwork::tokenize::CorpusTokens;
using skeinwork::tokenize::PaddedBatch;
using skeinwork::tokenize::PythonTokenizer;
using skeinwork::tokenize::resolve_torch_dtype;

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

TEST(PythonTokenizer, TorchDtypeNames) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"int64", "int64"}, {"LONG", "int64"}, {"Int32", "int32"},
        {"SHORT", "int16"}, {"int16", "int16"}, {"uInt8", "uint8"},
    };
    for (const auto& [name, want] : cases) {
        std::string got, error;
        EXPECT_TRUE(resolve_torch_dtype(name, got, error)) << name;
        EXPECT_EQ(got, want) << name;
    }
    for (const std::string name : {"float32", "int8", " int64", "int64 ", ""}) {
        std::string got = "unchanged", error;
        EXPECT_FALSE(resolve_torch_dtype(name, got, error)) << name;
        EXPECT_EQ(error, "unsupported torch dtype: " + name);
        EXPECT_EQ(got, "unchanged");
    }
}

TEST(PythonTokenizer, PaddedBatch) {
    PythonTokenizer tok;
    load_words(tok);
    PaddedBatch batch;
    std::string error;
    ASSERT_TRUE(tok.encode_batch_padded({"ab hello abc", "", "ab"}, "<s>", "", -1, false, batch, error));
    const std::vector<std::vector<std::int64_t>> rows = {{0, 3, 7, 4}, {0, -1, -1, -1}, {0, 3, -1, -1}};
    EXPECT_EQ(batch.rows, rows);
    EXPECT_EQ(batch.lengths, (std::vector<std::int64_t>{4, 1, 2}));

    ASSERT_TRUE(tok.encode_batch_padded({}, "", "", 0, false, batch, error));
    EXPECT_TRUE(batch.rows.empty() && batch.lengths.empty());
    EXPECT_FALSE(tok.encode_batch_padded({"ab"}, "", "</x>", 0, false, batch, error));
    EXPECT_EQ(error, "eos token not found in tokenizer: </x>");
}

TEST(PythonTokenizer, CorpusFilterCutAndDuplicates) {
    PythonTokenizer tok;
    load_words(tok);
    // Code points, not bytes: "hé中x" has 4 and is cut to "hé中" at 3.
    const std::string a = write_temp("py_a.jsonl", "{\"text\":\"a\"}\n{\"text\":\"abcd\"}\n{\"text\":\"h\u00e9\u4e2dx\"}\n");
    const std::string b = write_temp("py_b.jsonl", "{\"text\":\"ab\"}\n{\"other\":\"hello\"}\n");
    CorpusTokens out;
    std::string error;
    ASSERT_TRUE(tok.tokenize_inputs({a, b, "file://" + a}, "text", 2, 3, "", "</s>", true, "", out, error)) << error;
    EXPECT_EQ(out.token_ids, (std::vector<std::uint32_t>{4, 1, 6, 1, 3, 1}));
    EXPECT_EQ(out.doc_offsets, (std::vector<std::uint64_t>{0, 2, 4, 6}));
    EXPECT_EQ(out.doc_lengths, (std::vector<std::uint64_t>{2, 2, 2}));
    EXPECT_EQ(out.num_skipped, 1u);
    EXPECT_EQ(out.source_names, (std::vector<std::string>{a, b}));
    EXPECT_EQ(out.doc_source, (std::vector<std::size_t>{0, 0, 1}));

    ASSERT_TRUE(tok.tokenize_inputs({a}, "text", 0, 0, "<s>", "", false, "", out, error));
    EXPECT_EQ(out.token_ids, (std::vector<std::uint32_t>{0, 2, 0, 2, 0, 2}));
    EXPECT_EQ(out.num_skipped, 0u);
}

TEST(PythonTokenizer, CorpusErrors) {
    PythonTokenizer tok;
    load_words(tok);
    CorpusTokens out;
    std::string error;
    const std::string missing = ::testing::TempDir() + "/py_missing.jsonl";
    // Special tokens are checked before any input is touched.
    EXPECT_FALSE(tok.tokenize_inputs({missing}, "text", 1, 0, "<b>", "", false, "", out, error));
    EXPECT_EQ(error, "bos token not found in tokenizer: <b>");
    EXPECT_FALSE(tok.tokenize_inputs({missing}, "text", 1, 0, "", "", false, "", out, error));
    EXPECT_EQ(error, "input does not exist: " + missing);

    const std::string broken = write_temp("py_broken.json", "[{\"text\": 5,\n");
    const std::string good = write_temp("py_good.jsonl", "{\"text\":\"ab\"}\n");
    EXPECT_FALSE(tok.tokenize_inputs({good, broken}, "text", 1, 0, "", "", false, "", out, error));
    EXPECT_EQ(error, "failed to parse json document: " + broken);
}
