// The training run from configuration to written tokenizer: resolve inputs,
// derive caps, count into chunks, merge, train, write.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "inputs/input_source.hpp"
#include "train/word_counting.hpp"
#include "train/word_tables.hpp"
#include "trainers/train_types.hpp"

struct TrainCaps {
    std::uint64_t local_cap = 0;   // most words a counting task keeps; 0 = none
    std::uint64_t global_cap = 0;  // most words the merged table keeps; 0 = none
};

// Fills the automatic values of config (threads from hardware_threads,
// records_per_chunk, pair_max_entries) and derives the word caps from
// max_memory_mb: 160 bytes per word of a worker's share, 6144 global words per
// MiB, and half the budget at 40 bytes per pair for the trainers.
TrainCaps derive_train_caps(Config& config, std::uint64_t hardware_threads);

// 0 on success, 1 on any failure (the message is printed on standard error).
// The inputs' records are read through reader.
int run_train(Config config, const RecordReader& reader = default_record_reader());

// run_train from resolved sources on: caps, counting, merging, training and
// writing. input_mode names where the sources came from in the summary.
int run_train_on_sources(Config config, const std::vector<InputSource>& sources, const RecordReader& reader,
                         const std::string& input_mode);

// Adds chunks 0 .. chunk_count - 1 into counts, pruning to the global_cap most
// frequent words after each chunk when global_cap is non-zero.
[[nodiscard]] bool merge_count_chunks(const Config& config, std::uint64_t chunk_count, std::uint64_t global_cap,
                                      GlobalWordCounts& counts, std::uint64_t& docs, std::string& err);

// merge_count_chunks over the given chunk files, added in this order.
[[nodiscard]] bool merge_chunk_paths(const Config& config, const std::vector<std::string>& paths,
                                     std::uint64_t global_cap, GlobalWordCounts& counts, std::uint64_t& docs,
                                     std::string& err);

// Runs the backend of config.trainer. Takes the table, which the BPE trainers
// free once their words are built: pass it with std::move.
[[nodiscard]] bool train_from_global_counts(const Config& config, GlobalWordCounts counts,
                                            TrainArtifacts& artifacts, std::string& err);
