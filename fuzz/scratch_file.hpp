// A per-process scratch file for targets whose parser reads from a path: the
// input is written there before each run and the file removed at exit.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

inline std::string make_scratch_file(const char* suffix) {
    std::string name = std::string("/tmp/skeinwork_fuzz_XXXXXX") + suffix;
    const int fd = mkstemps(name.data(), static_cast<int>(std::string(suffix).size()));
    if (fd < 0) std::abort();
    close(fd);
    return name;
}

inline void write_scratch_file(const std::string& path, const std::uint8_t* data, std::size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
}

// Removes path when the process exits normally.
inline void remove_at_exit(const std::string& path) {
    static std::string* held = nullptr;
    static std::string* held2 = nullptr;
    if (held == nullptr) {
        held = new std::string(path);
        std::atexit([] { std::remove(held->c_str()); });
    } else if (held2 == nullptr) {
        held2 = new std::string(path);
        std::atexit([] { std::remove(held2->c_str()); });
    }
}
