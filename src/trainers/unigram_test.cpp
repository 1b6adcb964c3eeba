// The Unigram trainer: seed, EM iterations, pruning and its two failures.
#include "trainers/unigram.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

struct Result {
    bool ok;
    TrainArtifacts artifacts;
    std::string err;
    std::string log;
};

Result train(const Config& config, const WordCountMap& counts) {
    Result r{};
    testing::internal::CaptureStderr();
    r.ok = train_backend_unigram(config, counts, r.artifacts, r.err);
    r.log = testing::internal::GetCapturedStderr();
    return r;
}

Config small_config() {
    Config config;
    config.special_tokens = {"<s>"};
    config.unk_token = "<unk>";
    config.vocab_size = 12;
    config.min_freq = 2;
    return config;
}

const WordCountMap kCorpus{{"hello", 10}, {"help", 6}, {"hell", 4}, {"low", 3}, {"xyz", 1}};

TEST(Unigram, WholeWordBeatsItsCharactersAndIterationsPrune) {
    Config config = small_config();
    config.vocab_size = 2 + 3;
    auto r = train(config, {{"ab", 10}});
    ASSERT_TRUE(r.ok) << r.err;
    // Characters first (equal frequencies: byte order), then "ab", which the
    // Viterbi pass prefers to a + b.
    EXPECT_EQ(r.artifacts.vocab, (std::vector<std::string>{"<s>", "<unk>", "a", "b", "ab"}));
    ASSERT_EQ(r.artifacts.scores.size(), 5u);
    EXPECT_EQ(r.artifacts.scores[0], -100.0);
    EXPECT_EQ(r.artifacts.scores[1], -100.0);
    EXPECT_NEAR(r.artifacts.scores[2], std::log(0.001 / 10.002), 1e-9);
    EXPECT_NEAR(r.artifacts.scores[4], std::log(10.0 / 10.002), 1e-9);
    EXPECT_FALSE(r.artifacts.has_merges);
    EXPECT_TRUE(r.artifacts.merges.empty());

    // 6 characters and 15 longer substrings: 21 seed pieces pruned by 0.75
    // per iteration, never below the target of 10.
    r = train(small_config(), kCorpus);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.log,
              "Unigram iter 1/4 vocab=16\n"
              "Unigram iter 2/4 vocab=12\n"
              "Unigram iter 3/4 vocab=10\n"
              "Unigram iter 4/4 vocab=10\n");
    EXPECT_EQ(r.artifacts.vocab.size(), 12u);
    for (std::size_t i = 2; i < r.artifacts.scores.size(); ++i) EXPECT_LE(r.artifacts.scores[i], 0.0);
}

TEST(Unigram, SingleCharacterTokensOnlyAndNoIterations) {
    Config config = small_config();
    config.max_token_length = 1;
    auto r = train(config, kCorpus);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.artifacts.vocab,
              (std::vector<std::string>{"<s>", "<unk>", "l", "e", "h", "o", "p", "w"}));

    config = small_config();
    config.unigram_em_iters = 0;
    r = train(config, kCorpus);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.log, "");
    // Seed counts decide directly: "el" and "he" occur 20 times each.
    EXPECT_EQ(r.artifacts.vocab.size(), 12u);
    EXPECT_EQ(r.artifacts.vocab[8], "el");
    EXPECT_EQ(r.artifacts.vocab[9], "he");
}

TEST(Unigram, MinFreqBoundaryAndPieceEqualToSpecial) {
    Config config = small_config();
    config.special_tokens = {"lo"};
    config.unk_token = "lo";
    config.vocab_size = 100;
    config.min_freq = 3;
    const auto r = train(config, kCorpus);
    ASSERT_TRUE(r.ok);
    const auto& vocab = r.artifacts.vocab;
    auto has = [&](const std::string& piece) { return std::find(vocab.begin(), vocab.end(), piece) != vocab.end(); };
    EXPECT_TRUE(has("w"));   // from "low", count exactly min_freq
    EXPECT_FALSE(has("x"));  // from "xyz", below it
    EXPECT_EQ(std::count(vocab.begin(), vocab.end(), "lo"), 1);
    EXPECT_EQ(vocab.size(), r.artifacts.scores.size());
}

TEST(Unigram, HugeVocabSizeKeepsTheWholeSeed) {
    Config config = small_config();
    config.vocab_size = UINT64_MAX;
    const auto r = train(config, kCorpus);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.artifacts.vocab.size(), 2u + 6u + 15u);
}

TEST(Unigram, FailsWhenNoWordReachesMinFreq) {
    Config config = small_config();
    config.min_freq = 100;
    const auto r = train(config, kCorpus);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, "no words survived min_freq for unigram");
    EXPECT_TRUE(r.artifacts.vocab.empty());
}

}  // namespace
