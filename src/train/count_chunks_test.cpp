// Chunk file round trips and the ways a damaged chunk must be refused.
#include "train/count_chunks.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <zlib.h>

#include "train/test_dir.hpp"

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
void spit(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}
void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
void put_u64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
std::string records(const std::vector<std::pair<std::string, std::uint32_t>>& rs) {
    std::string out;
    for (const auto& [w, c] : rs) {
        put_u32(out, static_cast<std::uint32_t>(w.size()));
        out += w;
        put_u32(out, c);
    }
    return out;
}
// A hand-built CBK2 file whose sizes may lie about its content.
std::string cbk2(const std::string& raw, std::uint64_t entries, std::uint64_t raw_size_field,
                 std::int64_t compressed_size_delta = 0) {
    uLongf len = compressBound(static_cast<uLong>(raw.size()));
    std::string comp(len, '\0');
    compress2(reinterpret_cast<Bytef*>(comp.data()), &len, reinterpret_cast<const Bytef*>(raw.data()),
              static_cast<uLong>(raw.size()), 1);
    comp.resize(len);
    std::string out = "CBK2";
    put_u32(out, 2);
    put_u64(out, 7);
    put_u64(out, entries);
    put_u64(out, raw_size_field);
    put_u64(out, static_cast<std::uint64_t>(static_cast<std::int64_t>(len) + compressed_size_delta));
    return out + comp;
}

TEST(ChunkPath, PadsToEightDigits) {
    Config c;
    c.chunk_dir = "out";
    EXPECT_EQ(chunk_path_for_id(c, 7), "out/chunk_00000007.cbk");
    EXPECT_EQ(chunk_path_for_id(c, 123456789), "out/chunk_123456789.cbk");
    c.chunk_dir = "out/";
    EXPECT_EQ(chunk_path_for_id(c, 0), "out//chunk_00000000.cbk");
}

TEST(ChunkFile, RoundTripAndHeader) {
    TestDir dir;
    const std::string path = dir.file("c.cbk");
    ChunkWordCounts counts;
    counts.add("a", 3);
    counts.add("bc", 1);
    counts.add("", 2);  // the empty word is a valid key
    ASSERT_TRUE(write_chunk_file(path, counts, 11));
    EXPECT_FALSE(std::filesystem::exists(chunk_temp_path(path)));

    ChunkHeader h;
    ASSERT_TRUE(read_chunk_header(path, h));
    EXPECT_EQ(std::string(h.magic.data(), 4), "CBK3");
    EXPECT_EQ(h.version, 3u);
    EXPECT_EQ(h.docs, 11u);
    EXPECT_EQ(h.entries, 3u);
    EXPECT_EQ(h.raw_size, 9u + 10u + 8u);
    EXPECT_TRUE(h.has_identity);
    EXPECT_EQ(h.identity, ChunkIdentity{});
    EXPECT_EQ(slurp(path).size(), 56 + h.compressed_size);

    GlobalWordCounts global;
    std::uint64_t docs = 0;
    ASSERT_TRUE(merge_chunk_file(path, global, &docs));
    ASSERT_TRUE(merge_chunk_file(path, global, &docs));
    EXPECT_EQ(docs, 22u);
    EXPECT_EQ(global.size(), 3u);
    EXPECT_EQ(global.at("a"), 6u);
    EXPECT_EQ(global.at("bc"), 2u);
    EXPECT_EQ(global.at(""), 4u);
}

// A resumed run takes a chunk for its task only when the chunk says it is that
// task's and is whole; everything else is counted again.
TEST(ChunkFile, MatchesOnlyItsOwnTaskWhenWhole) {
    TestDir dir;
    const std::string path = dir.file("c.cbk");
    const ChunkIdentity mine{0x1234abcd5678ef00ull, 1};
    ASSERT_TRUE(write_chunk_file(path, ChunkWordCounts{{"a", 3}, {"bc", 1}}, 5, ChunkWordForm::as_counted, mine));
    const std::string whole = slurp(path);
    ChunkHeader h;
    ASSERT_TRUE(chunk_matches(path, mine, h));
    EXPECT_EQ(h.identity, mine);
    EXPECT_EQ(h.docs, 5u);

    // The same records as a version-2 chunk, which carries no identity.
    std::string v2 = whole.substr(0, 40);
    v2.replace(0, 5, std::string("CBK2\x02", 5));
    v2 += whole.substr(56);
    struct Case {
        const char* name;
        std::string bytes;
        ChunkIdentity identity;
        bool matches;
        bool merges;
    };
    const std::vector<Case> cases = {
        {"its own task", whole, mine, true, true},
        {"another task of the run", whole, {mine.run, 0}, false, true},
        {"the same task of another run", whole, {mine.run + 1, 1}, false, true},
        {"cut short", whole.substr(0, whole.size() - 1), mine, false, false},
        {"cut inside the identity", whole.substr(0, 50), mine, false, false},
        {"a byte after the record area", whole + "x", mine, false, false},
        {"version 2", v2, mine, false, true},
        {"version 3 magic with version 2", whole.substr(0, 4) + v2.substr(4), mine, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        spit(path, c.bytes);
        ChunkHeader header;
        EXPECT_EQ(chunk_matches(path, c.identity, header), c.matches);
        GlobalWordCounts global;
        EXPECT_EQ(merge_chunk_file(path, global, nullptr), c.merges);
    }
    EXPECT_FALSE(chunk_matches(dir.file("missing.cbk"), mine, h));
}

TEST(ChunkFile, EmptyTableIsAValidChunk) {
    TestDir dir;
    const std::string path = dir.file("e.cbk");
    ASSERT_TRUE(write_chunk_file(path, ChunkWordCounts{}, 0));
    GlobalWordCounts global;
    ASSERT_TRUE(merge_chunk_file(path, global, nullptr));
    EXPECT_TRUE(global.empty());
}

TEST(ChunkFile, WriteIntoMissingDirectoryFails) {
    TestDir dir;
    EXPECT_FALSE(write_chunk_file(dir.file("nope/c.cbk"), ChunkWordCounts{{"a", 1}}, 1));
}

TEST(ChunkFile, VersionOneIsRead) {
    TestDir dir;
    const std::string path = dir.file("v1.cbk");
    std::string bytes = "CBK1";
    put_u32(bytes, 1);
    put_u64(bytes, 4);
    put_u64(bytes, 2);
    bytes += records({{"a", 3}, {"bc", 1}});
    bytes += "ignored trailing bytes";
    spit(path, bytes);
    ChunkHeader h;
    ASSERT_TRUE(read_chunk_header(path, h));
    EXPECT_EQ(h.version, 1u);
    EXPECT_EQ(h.entries, 2u);
    EXPECT_EQ(h.raw_size, 0u);
    GlobalWordCounts global;
    std::uint64_t docs = 0;
    ASSERT_TRUE(merge_chunk_file(path, global, &docs));
    EXPECT_EQ(docs, 4u);
    EXPECT_EQ(global.at("a"), 3u);
    EXPECT_EQ(global.at("bc"), 1u);

    // A v1 record whose length runs past the file.
    std::string cut = bytes.substr(0, 24) + records({{"abcdef", 1}}).substr(0, 7);
    spit(path, cut);
    EXPECT_FALSE(merge_chunk_file(path, global, nullptr));
}

TEST(ChunkFile, DamagedFilesAreRefused) {
    const std::string good = records({{"a", 3}, {"bc", 1}});
    std::string v1_magic_mismatch = cbk2(good, 2, good.size());
    v1_magic_mismatch[4] = 1;  // "CBK2" with version 1
    std::string other_magic = cbk2(good, 2, good.size());
    other_magic[3] = 'X';
    std::string garbage_body = cbk2(good, 2, good.size()).substr(0, 40) + std::string(30, '\x5a');

    struct Case {
        const char* name;
        std::string bytes;
        bool header_ok;
    };
    const std::vector<Case> cases = {
        {"short header", std::string("CBK2\x02\x00\x00", 7), false},
        {"magic with wrong version", v1_magic_mismatch, false},
        {"unknown magic", other_magic, false},
        {"trailing byte in record area", cbk2(good + "x", 2, good.size() + 1), true},
        {"compressed size past end of file", cbk2(good, 2, good.size(), 5), true},
        {"raw size larger than stream", cbk2(good, 2, good.size() + 4), true},
        {"raw size smaller than stream", cbk2(good, 2, good.size() - 1), true},
        {"more entries than records", cbk2(good, 3, good.size()), true},
        {"record length past area", cbk2(records({{"a", 3}}).substr(0, 4) + "a", 1, 5), true},
        {"garbage body", garbage_body, true},
        {"absurd raw size", cbk2("", 0, 1ull << 60), true},
    };
    TestDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("bad.cbk");
        spit(path, c.bytes);
        ChunkHeader h;
        EXPECT_EQ(read_chunk_header(path, h), c.header_ok);
        GlobalWordCounts global;
        EXPECT_FALSE(merge_chunk_file(path, global, nullptr));
    }
    GlobalWordCounts global;
    ChunkHeader h;
    EXPECT_FALSE(read_chunk_header(dir.file("missing.cbk"), h));
    EXPECT_FALSE(merge_chunk_file(dir.file("missing.cbk"), global, nullptr));
}

}  // namespace
