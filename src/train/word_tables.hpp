// Word-count tables of the training pipeline: per task (what a count chunk
// holds) and global (what the trainers consume).
#pragma once

#include "train/word_counter.hpp"
#include "trainers/train_types.hpp"

using ChunkWordCounts = WordCounter;
// The global table while the chunks are merged into it, before it is handed
// to the trainers as GlobalWordCounts.
using MergedWordCounts = BasicWordCounter<std::uint64_t>;
using GlobalWordCounts = WordCountMap;
