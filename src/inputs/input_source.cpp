// File status in the units InputSource records.
#include "inputs/input_source.hpp"

#include <sys/stat.h>

bool read_file_stat(const std::string& path, std::uint64_t& size_bytes, std::int64_t& mtime_ns) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    // Directories and devices have no meaningful byte size to read.
    if (!S_ISREG(st.st_mode)) return false;
    size_bytes = static_cast<std::uint64_t>(st.st_size);
    mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    return true;
}
