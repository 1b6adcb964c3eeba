// Files written by this project's trainers load into the encoder, and text the
// vocabulary covers encodes and decodes back as the model kind promises.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "text/byte_level.hpp"
#include "text/pretokenize.hpp"
#include "text/utf8.hpp"
#include "tokenizer/encoder.hpp"
#include "train/artifact_writers.hpp"
#include "trainers/bpe_backends.hpp"
#include "trainers/unigram.hpp"
#include "trainers/wordpiece.hpp"

using skeinwork::tokenize::ModelKind;
using skeinwork::tokenize::PieceCache;
using skeinwork::tokenize::TokenizerEncoder;

namespace {

std::string make_text(std::uint32_t seed, int words) {
    static const std::vector<std::string> syllables = {"ka", "to", "ri", "mon", "sel", "qu", "ap", "ex", "in",
                                                       "or", "\xC3\xA9t\xC3\xA9", "\xE4\xB8\xAD", "th"};
    std::mt19937 rng(seed);
    std::vector<std::string> lexicon;
    for (int k = 0; k < 120; ++k) {
        std::string w;
        for (std::uint32_t j = 0, n = 1 + rng() % 3; j < n; ++j) w += syllables[rng() % syllables.size()];
        lexicon.push_back(w);
    }
    std::string text;
    for (int k = 0; k < words; ++k) {
        text += lexicon[rng() % lexicon.size()];
        text += (k % 13 == 12) ? "\n" : " ";
    }
    return text;
}

std::string without_whitespace(const std::string& text) {
    std::string out;
    for (const auto& w : split_whitespace_words(text)) out += w;
    return out;
}

TEST(OwnTrainerFiles, EveryKindLoadsAndEncodesWhatItWasTrainedOn) {
    const std::string text = make_text(1, 4000);
    const auto table = build_byte_to_unicode_str(build_byte_to_unicode_cp());
    WordCountMap words;
    WordCountMap pretokens;
    for (const auto& w : split_whitespace_words(text)) ++words[w];
    for (const auto& p : pretokenize(text)) ++pretokens[byte_level_encode(p, table)];

    struct Case {
        TrainerKind kind;
        ModelKind model;
        bool whitespace;
    };
    for (const Case c : {Case{TrainerKind::byte_bpe, ModelKind::BPE, false}, Case{TrainerKind::bpe, ModelKind::BPE, true},
                         Case{TrainerKind::wordpiece, ModelKind::WordPiece, true},
                         Case{TrainerKind::unigram, ModelKind::Unigram, true}}) {
        Config config;
        config.trainer = c.kind;
        config.vocab_size = 400;
        config.min_freq = 1;
        config.min_pair_freq = 1;
        config.special_tokens = {"<s>", "</s>"};
        config.unk_token = "<unk>";
        config.write_vocab = false;
        config.write_merges = false;
        config.output_json = ::testing::TempDir() + "/own_" + std::to_string(static_cast<int>(c.kind)) + ".json";
        TrainArtifacts artifacts;
        std::string error;
        const WordCountMap& counts = c.kind == TrainerKind::byte_bpe ? pretokens : words;
        bool trained = false;
        switch (c.kind) {
            case TrainerKind::byte_bpe: trained = train_backend_byte_bpe(config, counts, artifacts, error); break;
            case TrainerKind::bpe: trained = train_backend_bpe(config, counts, artifacts, error); break;
            case TrainerKind::wordpiece: trained = train_backend_wordpiece(config, counts, artifacts, error); break;
            default: trained = train_backend_unigram(config, counts, artifacts, error); break;
        }
        ASSERT_TRUE(trained) << error;
        ASSERT_TRUE(write_trained_tokenizer(config, artifacts, error)) << error;

        TokenizerEncoder enc;
        ASSERT_TRUE(enc.load(config.output_json, error)) << error;
        SCOPED_TRACE(enc.model_name());
        EXPECT_EQ(enc.vocabulary().model_kind, c.model);
        EXPECT_EQ(enc.vocabulary().whitespace_pretokenizer, c.whitespace);
        EXPECT_TRUE(enc.load_warnings.empty()) << enc.load_warnings.front();
        for (std::size_t id = 0; id < artifacts.vocab.size(); ++id) {
            std::uint32_t got = 0;
            ASSERT_TRUE(enc.token_to_id(artifacts.vocab[id], got));
        }
        if (c.model == ModelKind::BPE) {
            EXPECT_GT(enc.bpe().merge_ranks.size(), 0u);
        }
        std::uint32_t s = 0;
        ASSERT_TRUE(enc.token_to_id("</s>", s));
        EXPECT_TRUE(enc.vocabulary().special_ids.contains(s));

        PieceCache cache;
        std::vector<std::uint32_t> ids;
        const std::string sample = make_text(1, 300);
        enc.encode_text_append(sample, cache, ids);
        EXPECT_LT(ids.size(), utf8_char_count(sample));  // merges and pieces did their work
        if (c.kind == TrainerKind::byte_bpe) {
            EXPECT_EQ(enc.decode(ids, false, false), sample);
        } else {
            EXPECT_EQ(enc.decode(ids, false, false), without_whitespace(sample));
        }
    }
}

}  // namespace
