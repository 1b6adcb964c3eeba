// The two BPE backends: alphabets, special tokens and the merge lines they
// hand to the writers.
#include "trainers/bpe_backends.hpp"

#include <gtest/gtest.h>

#include "text/byte_level.hpp"

namespace {

TrainArtifacts train(bool byte_level, const Config& config, const WordCountMap& counts) {
    TrainArtifacts artifacts;
    std::string err;
    testing::internal::CaptureStderr();
    const bool ok = byte_level ? train_backend_byte_bpe(config, counts, artifacts, err)
                               : train_backend_bpe(config, counts, artifacts, err);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ok);
    EXPECT_EQ(err, "");
    return artifacts;
}

TEST(BpeBackends, ByteLevelAlphabetOnlyWhenVocabSizeIsSmall) {
    Config config;
    config.special_tokens = {};
    config.unk_token = "<unk>";
    config.vocab_size = 256;
    const auto table = build_byte_to_unicode_str(build_byte_to_unicode_cp());
    WordCountMap counts{{"ab", 10}, {"\xC4\xA0" "b", 10}};
    const auto artifacts = train(true, config, counts);
    ASSERT_EQ(artifacts.vocab.size(), 257u);
    EXPECT_EQ(artifacts.vocab[0], "<unk>");
    for (int i = 0; i < 256; ++i) EXPECT_EQ(artifacts.vocab[static_cast<std::size_t>(i) + 1], table[static_cast<std::size_t>(i)]);
    EXPECT_TRUE(artifacts.merges.empty());
    EXPECT_TRUE(artifacts.has_merges);
    EXPECT_EQ(artifacts.scores, std::vector<double>(257, -1.0));
}

TEST(BpeBackends, ByteLevelMergeOfSpaceSymbol) {
    Config config;
    config.special_tokens = {"<|endoftext|>"};
    config.unk_token = "<|endoftext|>";
    config.vocab_size = 1 + 256 + 1;
    // "a b" was counted as the keys a and U+0120 b.
    WordCountMap counts{{"a", 3}, {"\xC4\xA0" "b", 4}};
    const auto artifacts = train(true, config, counts);
    ASSERT_EQ(artifacts.merges, (std::vector<std::string>{"\xC4\xA0 b"}));
    EXPECT_EQ(artifacts.vocab.back(), "\xC4\xA0" "b");
    EXPECT_EQ(artifacts.vocab.size(), 258u);
    EXPECT_EQ(artifacts.vocab[1 + 32], "\xC4\xA0");
}

TEST(BpeBackends, CodePointAlphabetCoversEveryCountedWord) {
    Config config;
    config.special_tokens = {"<s>"};
    config.unk_token = "<unk>";
    config.vocab_size = 2 + 5 + 1;
    config.min_freq = 2;
    // q occurs only below min_freq and still gets its symbol.
    WordCountMap counts{{"cab", 3}, {"ba", 2}, {"q", 1}, {"\xC3\xA9", 2}};
    const auto artifacts = train(false, config, counts);
    EXPECT_EQ(artifacts.vocab, (std::vector<std::string>{"<s>", "<unk>", "a", "b", "c", "q", "\xC3\xA9", "ab"}));
    EXPECT_EQ(artifacts.merges, (std::vector<std::string>{"a b"}));
    EXPECT_EQ(artifacts.scores.size(), artifacts.vocab.size());
}

TEST(BpeBackends, SpecialTokenEqualToAlphabetSymbolIsNotRepeated) {
    Config config;
    config.special_tokens = std::vector<std::string>(1, std::string(1, 'a'));
    config.unk_token = std::string(1, 'a');
    config.vocab_size = 100;
    WordCountMap counts{{"ab", 1}};
    config.min_freq = 2;
    const auto artifacts = train(false, config, counts);
    EXPECT_EQ(artifacts.vocab, (std::vector<std::string>{"a", "b"}));
}

}  // namespace

namespace {

TEST(BpeBackends, HugeVocabSizeLearnsEveryPossibleMerge) {
    Config config;
    config.vocab_size = UINT64_MAX;
    config.min_freq = 1;
    config.min_pair_freq = 1;
    WordCountMap counts{{"abc", 2}, {"b", 1}};
    const auto byte_level = train(true, config, counts);
    EXPECT_EQ(byte_level.merges, (std::vector<std::string>{"a b", "ab c"}));
    const auto code_point = train(false, config, counts);
    EXPECT_EQ(code_point.merges, (std::vector<std::string>{"a b", "ab c"}));
    EXPECT_EQ(code_point.vocab.size(), 1u + 3u + 2u);
}

}  // namespace
