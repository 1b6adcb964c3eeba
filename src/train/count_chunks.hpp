// Count-chunk files: the per-task word counts a counting run checkpoints to
// chunk_dir, written as "CBK2" (zlib-compressed records) and read also as "CBK1".
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "config/config.hpp"
#include "train/word_tables.hpp"

struct ChunkHeader {
    std::array<char, 4> magic{};
    std::uint32_t version = 0;
    std::uint64_t docs = 0;
    std::uint64_t entries = 0;
    std::uint64_t raw_size = 0;         // version 2 only
    std::uint64_t compressed_size = 0;  // version 2 only
};

// chunk_dir + "/chunk_" + id zero-padded to 8 digits + ".cbk".
std::string chunk_path_for_id(const Config& config, std::uint64_t id);

// The name a chunk is written under before it is renamed to path, so a reader
// never sees a partly written chunk under its final name.
std::string chunk_temp_path(const std::string& path);

// How a task table's words are stored in its chunk: as counted, or in their
// byte-level form (the byte-level BPE tables hold the raw pre-tokens, so a
// distinct word is rewritten once per task rather than at every occurrence).
enum class ChunkWordForm { as_counted, byte_level };

// Writes counts as a CBK2 chunk: to chunk_temp_path(path) first, then renamed
// into place once every byte is on disk.
[[nodiscard]] bool write_chunk_file(const std::string& path, const ChunkWordCounts& counts, std::uint64_t docs,
                                    ChunkWordForm form = ChunkWordForm::as_counted);

// Reads and checks the header only; the record area is not opened.
[[nodiscard]] bool read_chunk_header(const std::string& path, ChunkHeader& header);

// Adds every record of the chunk to global (and its docs to *docs when given).
// On failure part of the chunk may already have been added.
[[nodiscard]] bool merge_chunk_file(const std::string& path, GlobalWordCounts& global, std::uint64_t* docs);

// merge_chunk_file in two steps, so the next chunk can be read and inflated
// while the current one is added.
struct ChunkRecords {
    ChunkHeader header;
    std::string raw;     // the record area, inflated
    bool exact = false;  // the records must fill raw exactly (version 2)
};
[[nodiscard]] bool load_chunk_records(const std::string& path, ChunkRecords& out);
[[nodiscard]] bool merge_chunk_records(const ChunkRecords& records, GlobalWordCounts& global, std::uint64_t* docs);
[[nodiscard]] bool merge_chunk_records(const ChunkRecords& records, MergedWordCounts& merged, std::uint64_t* docs);
