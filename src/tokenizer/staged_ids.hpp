// Ids appended to a large result through a small buffer. The encoder appends
// a piece's ids a few at a time; straight into a result of megabytes, each new
// line of it stalled the encoder on its way in from memory (a fifth of the
// time of a warm 20 MB batch). The buffer stays in the level-1 cache and
// reaches the result in bulk copies, which move whole lines at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace skeinwork::tokenize {

class StagedIds {
public:
    static constexpr std::size_t kStageIds = 16 * 1024;
    static constexpr std::size_t kDirectBytes = 256 * 1024;

    // The buffer grows to its size on use, so a small call allocates little.
    explicit StagedIds(std::vector<std::uint32_t>& result) : result_(result) {}
    StagedIds(const StagedIds&) = delete;
    StagedIds& operator=(const StagedIds&) = delete;

    // Where the ids of the next text go, given its size in bytes: the buffer,
    // or for a text that would fill it many times over, the result itself
    // (the buffer would grow to hold all of them before the copy: twice the
    // memory for the ids of a huge text).
    std::vector<std::uint32_t>& buffer_for(std::size_t text_bytes) {
        if (text_bytes <= kDirectBytes) return stage_;
        flush();
        return result_;
    }
    // Ids appended so far, in the result or still in the buffer.
    std::size_t size() const { return result_.size() + stage_.size(); }
    // Call between appends: moves the buffer on once it is full.
    void settle() {
        if (stage_.size() >= kStageIds) flush();
    }
    // Moves everything to the result; call before reading it.
    void flush() {
        result_.insert(result_.end(), stage_.begin(), stage_.end());
        stage_.clear();
    }

private:
    std::vector<std::uint32_t>& result_;
    std::vector<std::uint32_t> stage_;
};

}  // namespace skeinwork::tokenize
