// The chunk directory of a counting run: the manifest that pins which inputs
// and settings its chunks were counted from, the run fingerprint every chunk
// carries, and the clearing of chunks that belong to some other run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "inputs/input_source.hpp"

// The text that pins what the chunks of chunk_dir were counted from: inputs
// (id, size, modification time, task byte target) and every setting that
// changes what a chunk holds. Chunks are reused only when it matches.
std::string build_chunk_manifest(const Config& config, const std::vector<InputSource>& sources,
                                 std::uint64_t cap);
std::string chunk_manifest_path(const Config& config);

// The run part of every chunk's identity: a fingerprint of the manifest, so
// two runs over the same inputs and settings (whose chunks are the same) agree
// and any other run differs.
std::uint64_t chunk_run_fingerprint(const std::string& manifest);

// Makes chunk_dir's chunks belong to manifest. When the stored manifest
// differs, every chunk file goes (and a line says so on a resumed run) before
// the new manifest is written. Sets reuse when resume is on and the chunks
// on disk may be taken up again. False with err set when a stale chunk cannot
// be removed or the manifest cannot be written.
[[nodiscard]] bool prepare_chunk_dir(const Config& config, const std::string& manifest, bool& reuse,
                                     std::string& err);
