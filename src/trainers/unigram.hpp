// The Unigram trainer: a seed of frequent substrings refined by hard-EM
// (Viterbi) iterations and pruned towards the target size.
#pragma once

#include <string>
#include <vector>

#include "config/config.hpp"
#include "trainers/train_types.hpp"

struct UnigramPiece {
    std::string text;
    std::vector<std::string> chars;
    double freq = 0.0;
    double log_prob = 0.0;
    bool required = false;
};

// Words are visited in ascending byte order and single characters are seeded
// in ascending code-point order, so floating-point sums and therefore the
// scores do not depend on the table's hash order. Fails (false, err set) when
// no word reaches min_freq or the seed comes out empty.
[[nodiscard]] bool train_backend_unigram(const Config& config, const WordCountMap& counts,
                                         TrainArtifacts& artifacts, std::string& err);
