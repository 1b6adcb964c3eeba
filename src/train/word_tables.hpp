// Word-count tables of the training pipeline: per task (what a count chunk
// holds) and global (what the trainers consume).
#pragma once

#include "train/word_counter.hpp"
#include "trainers/train_types.hpp"

using ChunkWordCounts = WordCounter;
using GlobalWordCounts = WordCountMap;
