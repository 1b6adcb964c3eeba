// The corpus-tokenization driver: one tokenizer.json, a whole corpus, resumable
// shards and meta.json. Everything it prints goes to standard error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/tokenize_args.hpp"
#include "shards/completion_list.hpp"

namespace skeinwork::tokenize {

// 0 on success, 1 after printing the first failure.
int run_tokenize(const Args& args);

namespace detail {

// Counts the documents of every task that pass min_chars, for the progress total.
[[nodiscard]] bool prescan_total_docs(const std::vector<FileTask>& tasks, const Args& args, std::uint64_t& total,
                                      std::string& error);

// 16-bit shards hold every id only when both the entry count and the largest
// id stay below 65536; a sparse vocabulary can have few entries but large ids.
std::uint32_t choose_dtype_bytes(std::uint64_t vocab_size, std::uint64_t largest_id);

}  // namespace detail

}  // namespace skeinwork::tokenize
