// Fuzz target: reading a count chunk (CBK1, CBK2 or CBK3) from disk, matching it
// against a task's identity, and merging its
// records into the global word table.
#include <cstddef>
#include <cstdint>
#include <string>

#include "scratch_file.hpp"
#include "train/count_chunks.hpp"

namespace {

const std::string& scratch_path() {
    static const std::string path = [] {
        std::string p = make_scratch_file(".cbk");
        remove_at_exit(p);
        return p;
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    write_scratch_file(scratch_path(), data, size);
    ChunkHeader header;
    const bool header_ok = read_chunk_header(scratch_path(), header);
    ChunkHeader matched;
    // A chunk taken for a task has a header that reads, carrying that task.
    if (chunk_matches(scratch_path(), ChunkIdentity{header.identity.run, 0}, matched) &&
        (!header_ok || !matched.has_identity || matched.identity.task != 0)) {
        __builtin_trap();
    }
    GlobalWordCounts global;
    std::uint64_t docs = 0;
    const bool merged = merge_chunk_file(scratch_path(), global, &docs);
    // A chunk that merges has a readable header carrying the same document count.
    if (merged && (!header_ok || header.docs != docs)) __builtin_trap();
    if (merged && global.size() > header.entries) __builtin_trap();
    return 0;
}
