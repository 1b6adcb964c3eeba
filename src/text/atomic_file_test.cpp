// Whole-file replacement: the destination holds the old or the new complete
// file, never a temporary or a cut-off copy.
#include "text/atomic_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class Scratch {
public:
    Scratch() {
        dir_ = fs::temp_directory_path() / ("skeinwork_atomic_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string file(const std::string& name) const { return (dir_ / name).string(); }
    std::size_t entries() const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
    }

private:
    fs::path dir_;
};

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void spit(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

TEST(AtomicFile, ReplacesOnlyAtCommitAndKeepsPermissions) {
    Scratch dir;
    const std::string path = dir.file("tok.json");
    spit(path, "old complete file");
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    {
        AtomicFile out(path);
        ASSERT_TRUE(out.open());
        ASSERT_TRUE(out.write("new "));
        EXPECT_EQ(slurp(path), "old complete file");  // readers still see the old file
        ASSERT_TRUE(out.write("content"));
        ASSERT_TRUE(out.commit());
    }
    EXPECT_EQ(slurp(path), "new content");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(dir.entries(), 1u);  // no temporary left
}

TEST(AtomicFile, AbandonedWriteLeavesTheDestinationAndNoTemporary) {
    Scratch dir;
    const std::string path = dir.file("meta.json");
    spit(path, "finished");
    {
        AtomicFile out(path);
        ASSERT_TRUE(out.open());
        ASSERT_TRUE(out.write("half"));
    }  // destroyed before commit, as after a failed write
    EXPECT_EQ(slurp(path), "finished");
    EXPECT_EQ(dir.entries(), 1u);

    // A temporary a killed process left behind is reused, then renamed away,
    // or removed up front by a rerun.
    spit(dir.file(".meta.json.tmp"), "stale bytes of a killed run");
    EXPECT_EQ(write_file_atomically(path, "next"), AtomicWrite::ok);
    EXPECT_EQ(slurp(path), "next");
    EXPECT_EQ(dir.entries(), 1u);
    spit(dir.file(".meta.json.tmp"), "stale bytes of a killed run");
    remove_stale_temporary(path);
    EXPECT_EQ(dir.entries(), 1u);
}

TEST(AtomicFile, FollowsALinkAndWritesStraightToDevices) {
    Scratch dir;
    const std::string real = dir.file("real.json");
    const std::string link = dir.file("link.json");
    spit(real, "old");
    fs::create_symlink(real, link);
    EXPECT_EQ(write_file_atomically(link, "new"), AtomicWrite::ok);
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
    EXPECT_EQ(slurp(real), "new");

    EXPECT_EQ(write_file_atomically("/dev/null", "anything"), AtomicWrite::ok);
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
    if (fs::exists("/dev/full")) {
        EXPECT_EQ(write_file_atomically("/dev/full", "x"), AtomicWrite::write_failed);
    }
}

TEST(AtomicFile, OpenFailuresAndCreationChecks) {
    Scratch dir;
    fs::create_directories(dir.file("sub"));
    spit(dir.file("readonly.json"), "keep");
    ::chmod(dir.file("readonly.json").c_str(), 0444);
    const bool privileged = ::geteuid() == 0;
    struct Case {
        std::string path;
        bool creatable;
    };
    const Case cases[] = {
        {dir.file("new.json"), true},
        {dir.file("sub/new.json"), true},
        {dir.file("missing/new.json"), false},
        {dir.file("sub"), false},  // a directory is no file
        {dir.file("readonly.json"), privileged},
        {"/dev/null", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(can_create_file(c.path), c.creatable) << c.path;
        AtomicFile out(c.path);
        EXPECT_EQ(out.open(), c.creatable) << c.path;
    }
    EXPECT_EQ(slurp(dir.file("readonly.json")), "keep");
    EXPECT_FALSE(fs::exists(dir.file("new.json")));  // checking creates nothing
    EXPECT_EQ(dir.entries(), 2u);
}

}  // namespace
