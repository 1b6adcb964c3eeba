// The two BPE trainer backends: byte-level and code-point.
#pragma once

#include <string>

#include "config/config.hpp"
#include "trainers/train_types.hpp"

// Both always succeed and leave err untouched; the bool keeps the shape every
// backend shares.
[[nodiscard]] bool train_backend_byte_bpe(const Config& config, const WordCountMap& counts,
                                          TrainArtifacts& artifacts, std::string& err);

// The alphabet is every code point of every counted word (whatever its
// count), in ascending code-point order.
[[nodiscard]] bool train_backend_bpe(const Config& config, const WordCountMap& counts,
                                     TrainArtifacts& artifacts, std::string& err);
