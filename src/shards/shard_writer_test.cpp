// Shard naming, rollover, resume and fresh start of the shard writer.
#include "shards/shard_writer.hpp"

#include <gtest/gtest.h>

#include <numeric>

#include "shards/test_support.hpp"

namespace {

using namespace skeinwork::tokenize::detail;
using skeinwork::tokenize::testing_support::read_file;
using skeinwork::tokenize::testing_support::read_ids;
using skeinwork::tokenize::testing_support::ScratchDir;
using skeinwork::tokenize::testing_support::write_file;

std::vector<std::uint32_t> iota_ids(std::size_t n, std::uint32_t first = 0) {
    std::vector<std::uint32_t> ids(n);
    std::iota(ids.begin(), ids.end(), first);
    return ids;
}

TEST(ShardWriter, FileNames) {
    EXPECT_EQ(shard_file_name(0), "train_000000.bin");
    EXPECT_EQ(shard_file_name(42), "train_000042.bin");
    EXPECT_EQ(shard_file_name(1000000), "train_1000000.bin");
}

TEST(ShardWriter, RollsOverOnlyWhenMoreIdsArrive) {
    struct Case {
        std::size_t ids;
        std::vector<std::uint64_t> shards;
    };
    for (const Case& c : {Case{25, {10, 10, 5}}, Case{20, {10, 10}}, Case{0, {0}}}) {
        ScratchDir dir;
        ShardWriter writer(dir.path(), 4, 10);
        std::string error;
        ASSERT_TRUE(writer.start(false, error)) << error;
        const auto ids = iota_ids(c.ids);
        // Uneven pieces so one call spans a shard boundary.
        for (std::size_t at = 0; at < ids.size(); at += 7) {
            const std::size_t n = std::min<std::size_t>(7, ids.size() - at);
            ASSERT_TRUE(writer.write(std::span(ids).subspan(at, n), error)) << error;
        }
        std::vector<ShardInfo> shards;
        std::uint64_t total = 0;
        ASSERT_TRUE(writer.finish(shards, total, error)) << error;
        EXPECT_EQ(total, c.ids);
        ASSERT_EQ(shards.size(), c.shards.size());
        std::vector<std::uint32_t> stream;
        for (std::size_t i = 0; i < shards.size(); ++i) {
            EXPECT_EQ(shards[i].file, shard_file_name(i));
            EXPECT_EQ(shards[i].num_tokens, c.shards[i]);
            const auto part = read_ids(dir / shards[i].file, 4);
            stream.insert(stream.end(), part.begin(), part.end());
        }
        EXPECT_EQ(stream, ids);
        EXPECT_FALSE(std::filesystem::exists(dir / shard_file_name(shards.size())));
    }
}

// A rerun after a kill mid-file cuts the stream back to the recorded ids and
// continues: the shards must look as if the cut-off ids were never written.
TEST(ShardWriter, TrimBackThenContinueAsIfUninterrupted) {
    const auto first = iota_ids(25);
    const auto more = iota_ids(30, 1000);
    for (const std::uint64_t keep : {25u, 23u, 20u, 15u, 10u, 3u, 0u}) {
        ScratchDir dir;
        std::string error;
        {
            ShardWriter writer(dir.path(), 2, 10);
            ASSERT_TRUE(writer.start(false, error));
            ASSERT_TRUE(writer.write(first, error));
            ASSERT_TRUE(writer.flush(error));
        }
        ShardWriter writer(dir.path(), 2, 10);
        ASSERT_TRUE(writer.start(true, error)) << error;
        ASSERT_TRUE(writer.trim_to(keep, error)) << error;
        EXPECT_EQ(writer.total_tokens(), keep);
        std::uint64_t end = 0;
        ASSERT_TRUE(writer.write(more, error, end)) << error;
        EXPECT_EQ(end, keep + more.size());
        std::vector<ShardInfo> shards;
        std::uint64_t total = 0;
        ASSERT_TRUE(writer.finish(shards, total, error)) << error;

        std::vector<std::uint32_t> expected(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(keep));
        expected.insert(expected.end(), more.begin(), more.end());
        std::vector<std::uint32_t> stream;
        for (std::size_t i = 0; i < shards.size(); ++i) {
            EXPECT_EQ(shards[i].file, shard_file_name(i)) << keep;
            EXPECT_EQ(shards[i].num_tokens, std::min<std::uint64_t>(10, expected.size() - 10 * i)) << keep;
            const auto part = read_ids(dir / shards[i].file, 2);
            stream.insert(stream.end(), part.begin(), part.end());
        }
        EXPECT_EQ(stream, expected) << keep;
        EXPECT_EQ(total, expected.size());
        EXPECT_FALSE(std::filesystem::exists(dir / shard_file_name(shards.size()))) << keep;
    }
}

TEST(ShardWriter, SixteenBitShardsAndOverflow) {
    ScratchDir dir;
    ShardWriter writer(dir.path(), 2, 100);
    std::string error;
    ASSERT_TRUE(writer.start(false, error));
    const std::vector<std::uint32_t> ok{0, 1, 65535};
    ASSERT_TRUE(writer.write(ok, error));
    const std::vector<std::uint32_t> bad{7, 65536};
    EXPECT_FALSE(writer.write(bad, error));
    EXPECT_EQ(error, "token id overflow for uint16 shards");
    std::vector<ShardInfo> shards;
    std::uint64_t total = 0;
    ASSERT_TRUE(writer.finish(shards, total, error));
    EXPECT_EQ(total, 3u);
    // Nothing of the failing chunk reached the file, not even the valid 7.
    EXPECT_EQ(read_ids(dir / "train_000000.bin", 2), ok);

    ShardWriter odd(dir.path(), 3, 10);
    ASSERT_TRUE(odd.start(false, error));
    EXPECT_FALSE(odd.write(ok, error));
    EXPECT_EQ(error, "unsupported dtype bytes");
}

TEST(ShardWriter, ResumeAppendsToTheLastShard) {
    ScratchDir dir;
    std::string error;
    {
        ShardWriter first(dir.path(), 2, 4);
        ASSERT_TRUE(first.start(false, error));
        ASSERT_TRUE(first.write(iota_ids(7), error));  // 4 + 3
        std::vector<ShardInfo> shards;
        std::uint64_t total = 0;
        ASSERT_TRUE(first.finish(shards, total, error));
    }
    write_file(dir / "train_x.bin", "ignored, not a number");
    write_file(dir / "train_-1.bin", "ignored, not plain digits");
    ShardWriter again(dir.path(), 2, 4);
    ASSERT_TRUE(again.start(true, error)) << error;
    EXPECT_EQ(again.total_tokens(), 7u);
    ASSERT_TRUE(again.write(iota_ids(3, 100), error));
    std::vector<ShardInfo> shards;
    std::uint64_t total = 0;
    ASSERT_TRUE(again.finish(shards, total, error));
    EXPECT_EQ(total, 10u);
    ASSERT_EQ(shards.size(), 3u);
    EXPECT_EQ(shards[1].num_tokens, 4u);
    EXPECT_EQ(shards[2].num_tokens, 2u);
    EXPECT_EQ(read_ids(dir / "train_000001.bin", 2), (std::vector<std::uint32_t>{4, 5, 6, 100}));
    EXPECT_EQ(read_ids(dir / "train_000002.bin", 2), (std::vector<std::uint32_t>{101, 102}));
}

TEST(ShardWriter, ResumeWithoutShardsStartsAtZero) {
    ScratchDir dir;
    std::string error;
    ShardWriter writer(dir.path(), 4, 4);
    ASSERT_TRUE(writer.start(true, error));
    EXPECT_EQ(writer.total_tokens(), 0u);
    EXPECT_TRUE(std::filesystem::exists(dir / "train_000000.bin"));
}

TEST(ShardWriter, ResumeRejectsMisalignedShard) {
    ScratchDir dir;
    write_file(dir / "train_000000.bin", std::string(4, '\0'));
    write_file(dir / "train_000001.bin", std::string(3, '\0'));
    ShardWriter writer(dir.path(), 2, 4);
    std::string error;
    EXPECT_FALSE(writer.start(true, error));
    EXPECT_EQ(error, "corrupt shard file (size not aligned to dtype): " + (dir / "train_000001.bin"));
}

TEST(ShardWriter, FreshStartDeletesOnlyShardFiles) {
    ScratchDir dir;
    write_file(dir / "train_000007.bin", "old");
    write_file(dir / "notes.txt", "keep");
    write_file(dir / "train_000007.bin.bak", "keep");
    ShardWriter writer(dir.path(), 4, 4);
    std::string error;
    ASSERT_TRUE(writer.start(false, error));
    EXPECT_FALSE(std::filesystem::exists(dir / "train_000007.bin"));
    EXPECT_EQ(read_file(dir / "notes.txt"), "keep");
    EXPECT_TRUE(std::filesystem::exists(dir / "train_000007.bin.bak"));
    EXPECT_TRUE(std::filesystem::exists(dir / "train_000000.bin"));
}

TEST(ShardWriter, UnwritableDirectory) {
    ScratchDir dir;
    ShardWriter writer(dir.path() / "missing", 4, 4);
    std::string error;
    EXPECT_FALSE(writer.start(false, error));
    EXPECT_EQ(error, "failed to open shard for write: " + (dir / "missing/train_000000.bin"));
    ShardWriter resumed(dir.path() / "missing", 4, 4);
    EXPECT_FALSE(resumed.start(true, error));
    EXPECT_EQ(error, "failed to list shard dir: " + (dir / "missing"));
}

}  // namespace
