// One resolved input file, and the file-status query every resolution stage shares.
#pragma once

#include <cstdint>
#include <string>

struct InputSource {
    std::string source;      // the entry as named: a URL or a path
    std::string local_path;  // the file the readers open
    std::string id;          // normalize_input_id(source): identity across runs
    std::uint64_t size_bytes = 0;
    std::int64_t mtime_ns = 0;  // last write, nanoseconds since 1970-01-01 UTC
    bool remote = false;        // source is an HTTP(S) URL
};

// Size and last-write time of a regular file; false when either cannot be read.
[[nodiscard]] bool read_file_stat(const std::string& path, std::uint64_t& size_bytes, std::int64_t& mtime_ns);
