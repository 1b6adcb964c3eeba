// The training pipeline cut into blocks that separate processes (the tasks of
// a cluster run) can each take one of: a plan made once from the settings,
// counting a group of inputs into one chunk, and training from chunk files.
// Nothing a block writes depends on the machine it runs on, only on the plan.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "inputs/input_source.hpp"
#include "train/count_chunks.hpp"
#include "train/train_driver.hpp"
#include "train/word_counting.hpp"

struct TrainPlan {
    std::vector<InputSource> sources;        // resolved, in input order
    std::vector<std::uint64_t> group_starts;  // group g is sources[starts[g], starts[g + 1])
    TrainCaps caps;                           // derived as for one counting thread per group
    std::uint64_t run_fingerprint = 0;        // the run half of every chunk's identity
};

// Resolves the inputs as a run does (entries, else list file, else pattern;
// HTTP(S) inputs downloaded into cache_dir) and cuts them, in order, into at
// most num_tasks groups of whole files with about equal bytes; groups[g]
// starts at sources[starts[g]].
[[nodiscard]] bool plan_input_groups(const std::vector<std::string>& entries, const std::string& data_glob,
                                     const std::string& data_list, const std::string& cache_dir,
                                     std::uint64_t num_tasks, std::vector<InputSource>& sources,
                                     std::vector<std::uint64_t>& starts, std::string& err);

// Resolves config's inputs and cuts them, in order, into at most num_tasks
// groups of whole files with about equal bytes. The caps are those of a run
// with num_tasks counting threads, whatever this machine has.
[[nodiscard]] bool plan_train(Config config, std::uint64_t num_tasks, TrainPlan& plan, std::string& err);

struct CountBlockResult {
    std::uint64_t docs = 0;
    std::uint64_t words = 0;   // entries of the chunk
    std::uint64_t bytes = 0;   // input bytes of the group
    bool reused = false;       // the chunk was already there, whole and of this task
};

// Counts the non-empty records of inputs (as planned: a file whose size or,
// for a local file, modification time differs is refused) into one chunk at
// chunk_path, carrying identity. The local cap holds after every document and
// top_k at the end, as in a counting task of one machine. A whole chunk of
// this identity already at chunk_path is taken as it is.
[[nodiscard]] bool count_inputs_to_chunk(const Config& config, const std::vector<InputSource>& inputs,
                                         const std::string& chunk_path, const ChunkIdentity& identity,
                                         std::uint64_t local_cap, CountBlockResult& result, std::string& err,
                                         const RecordReader& reader = default_record_reader());

struct TrainBlockResult {
    std::uint64_t docs = 0;
    std::uint64_t words = 0;  // distinct words after the merge
};

// Checks that chunk i of paths is whole and of task i of run_fingerprint,
// merges them in order under global_cap, trains and writes the artefacts.
[[nodiscard]] bool train_from_chunk_files(Config config, const std::vector<std::string>& paths,
                                          std::uint64_t run_fingerprint, std::uint64_t global_cap,
                                          TrainBlockResult& result, std::string& err);
