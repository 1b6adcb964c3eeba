// Word-count tables of the training pipeline: per task (what a count chunk
// holds) and global (what the trainers consume).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <tsl/robin_map.h>

#include "train/word_counter.hpp"

struct WordHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

using ChunkWordCounts = WordCounter;
using GlobalWordCounts = tsl::robin_map<std::string, std::uint64_t, WordHash, std::equal_to<>>;
