// The two BPE trainer backends: byte-level and code-point.
#pragma once

#include <string>

#include "config/config.hpp"
#include "trainers/train_types.hpp"

// Both always succeed and leave err untouched; the bool keeps the shape every
// backend shares. Both take the table and free it as soon as the words are
// built, before the merge loop needs its memory: pass it with std::move when
// it is not needed afterwards.
[[nodiscard]] bool train_backend_byte_bpe(const Config& config, WordCountMap counts,
                                          TrainArtifacts& artifacts, std::string& err);

// The alphabet is every code point of every counted word (whatever its
// count), in ascending code-point order.
[[nodiscard]] bool train_backend_bpe(const Config& config, WordCountMap counts,
                                     TrainArtifacts& artifacts, std::string& err);
