// The run's single sink of token ids: numbered flat binary shard files of
// fixed capacity, 16- or 32-bit little-endian ids, resumable by appending.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace skeinwork::tokenize::detail {

struct ShardInfo {
    std::string file;  // name without directory
    std::uint64_t num_tokens = 0;
};

// "train_" + number zero-padded to six digits + ".bin".
std::string shard_file_name(std::uint64_t index);

class ShardWriter {
public:
    ShardWriter(std::filesystem::path shard_dir, std::uint32_t dtype_bytes, std::uint64_t max_tokens_per_shard);
    ~ShardWriter();
    ShardWriter(const ShardWriter&) = delete;
    ShardWriter& operator=(const ShardWriter&) = delete;

    // Fresh: deletes every train_*.bin and opens shard 0. Resume: counts the
    // existing shards and reopens the last one for appending.
    [[nodiscard]] bool start(bool resume, std::string& error);
    // Appends ids, rolling over to a new shard only when more ids arrive for a full one.
    [[nodiscard]] bool write(std::span<const std::uint32_t> ids, std::string& error);
    // The same, also giving the stream position just past these ids, taken
    // under the writer's lock so that it is exact with concurrent writers.
    [[nodiscard]] bool write(std::span<const std::uint32_t> ids, std::string& error, std::uint64_t& stream_end);
    // After a resuming start: cuts the stream back to its first count ids,
    // deleting later shards (highest number first, so an interruption leaves
    // a shorter prefix that can be cut again) and shortening the one where
    // the cut falls, which is then reopened for appending.
    [[nodiscard]] bool trim_to(std::uint64_t count, std::string& error);
    // Hands buffered ids to the operating system, so that they survive the
    // process being killed; called before a file is recorded as complete.
    [[nodiscard]] bool flush(std::string& error);
    [[nodiscard]] bool finish(std::vector<ShardInfo>& shards, std::uint64_t& total, std::string& error);

    std::uint64_t total_tokens() const;

private:
    bool open_shard(std::uint64_t index, std::string& error);
    bool close_shard(std::string& error);
    bool write_chunk(const std::uint32_t* ids, std::size_t count, std::string& error);
    bool write_locked(std::span<const std::uint32_t> ids, std::string& error);
    bool open_for_append(std::string& error);

    std::filesystem::path shard_dir_;
    std::uint32_t dtype_bytes_;
    std::uint64_t max_tokens_per_shard_;
    std::uint64_t shard_index_ = 0;
    std::uint64_t shard_tokens_ = 0;
    std::uint64_t total_tokens_ = 0;
    std::filesystem::path shard_path_;
    std::FILE* stream_ = nullptr;
    std::vector<std::uint16_t> narrow_buffer_;
    std::vector<ShardInfo> finished_shards_;
    mutable std::mutex mutex_;
};

}  // namespace skeinwork::tokenize::detail
