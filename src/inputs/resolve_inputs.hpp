// Turns what the user named (entries, a list file or a path pattern) into an
// ordered, duplicate-free list of existing input files.
#pragma once

#include <string>
#include <vector>

#include "inputs/input_paths.hpp"
#include "inputs/input_source.hpp"
#include "inputs/path_glob.hpp"

// Mode by precedence: entries verbatim (no expansion), else the list file at
// data_list (local path, file:// or HTTP(S) URL), else expand_data_glob of
// data_glob, else nothing. HTTP(S) inputs are downloaded into cache_dir.
// Inputs with the same normalize_input_id are kept once, first spelling wins.
// True with out empty when a pattern matched nothing or nothing was named; a
// list file without entries is an error. On failure out holds the sources
// resolved before the failing one.
[[nodiscard]] bool resolve_input_sources(const std::vector<std::string>& entries, const std::string& data_glob,
                                         const std::string& data_list, const std::string& cache_dir,
                                         std::vector<InputSource>& out, std::string& error);
