// Scratch directories and small file helpers shared by the shard tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace skeinwork::tokenize::testing_support {

// A fresh directory under the system temporary directory, removed on destruction.
class ScratchDir {
public:
    ScratchDir() {
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() / ("skeinwork_shards_" + std::to_string(rd()) + "_" +
                                                          std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

inline void write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Little-endian ids of a shard file of the given width.
inline std::vector<std::uint32_t> read_ids(const std::string& path, unsigned width) {
    const std::string bytes = read_file(path);
    std::vector<std::uint32_t> ids;
    for (std::size_t i = 0; i + width <= bytes.size(); i += width) {
        std::uint32_t v = 0;
        for (unsigned b = 0; b < width; ++b) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + b])) << (8 * b);
        ids.push_back(v);
    }
    return ids;
}

}  // namespace skeinwork::tokenize::testing_support
