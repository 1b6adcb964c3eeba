// Turns what the user named (entries, a list file or a path pattern) into an
// ordered, duplicate-free list of existing input files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "inputs/input_paths.hpp"
#include "inputs/input_source.hpp"
#include "inputs/path_glob.hpp"
#include "inputs/remote_cache.hpp"

// Mode by precedence: entries verbatim (no expansion), else the list file at
// data_list (local path, file:// or HTTP(S) URL), else expand_data_glob of
// data_glob, else nothing. HTTP(S) inputs are downloaded into cache_dir
// (see materialize_remote_input), each within `limits`.
// Inputs with the same normalize_input_id are kept once, first spelling wins.
// True with out empty when a pattern matched nothing or nothing was named; a
// list file without entries is an error. On failure out holds the sources
// resolved before the failing one.
[[nodiscard]] bool resolve_input_sources(const std::vector<std::string>& entries, const std::string& data_glob,
                                         const std::string& data_list, const std::string& cache_dir,
                                         std::vector<InputSource>& out, std::string& error,
                                         const DownloadLimits& limits = {});

// Candidates named by the text of a list file found at list_location (an
// HTTP(S) URL or a local path). Blank lines and '#' lines are skipped, each
// other line is trimmed; URLs and absolute paths stay as they are, relative
// entries are joined to the list's directory (its absolute form for a local
// list, the URL up to its last '/' for a remote one). Local candidates are
// expanded as patterns; one that matches nothing is kept as written.
std::vector<std::string> list_file_candidates(std::string_view list_text, const std::string& list_location);
