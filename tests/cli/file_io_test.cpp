// Reading inputs with a size limit, and the all-or-nothing output write.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "file_io.h"
#include "os.h"

namespace comflash::tool {
namespace {

namespace fs = std::filesystem;

class FileIo : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("comflash-cli-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const char* name) const { return (dir_ / name).string(); }
    static void put(const std::string& p, const std::string& content) {
        std::ofstream(p, std::ios::binary) << content;
    }
    static std::string get(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    size_t entries() const { return size_t(std::distance(fs::directory_iterator(dir_), fs::directory_iterator())); }

    fs::path dir_;
};

TEST_F(FileIo, ReadsWithinTheLimitOnly) {
    put(path("seg"), "12345");
    std::vector<uint8_t> content;
    std::string error;
    EXPECT_EQ(read_file(path("seg"), 5, content, error), ReadStatus::ok);
    EXPECT_EQ(std::string(content.begin(), content.end()), "12345");
    EXPECT_EQ(read_file(path("seg"), 4, content, error), ReadStatus::too_large);
    EXPECT_NE(error.find("seg"), std::string::npos);
    EXPECT_EQ(read_file(path("missing"), 5, content, error), ReadStatus::unreadable);
    EXPECT_NE(error.find("missing"), std::string::npos) << error;
    EXPECT_EQ(read_file(dir_.string(), 5, content, error), ReadStatus::unreadable) << "a directory";
}

TEST_F(FileIo, AtomicWriteReplacesWholeAndLeavesNothingBehind) {
    put(path("out.bin"), "old content");
    const std::string fresh = "new";
    std::string error;
    ASSERT_TRUE(os::write_file_atomically(path("out.bin"), reinterpret_cast<const uint8_t*>(fresh.data()),
                                          fresh.size(), error))
        << error;
    EXPECT_EQ(get(path("out.bin")), "new");
    EXPECT_EQ(entries(), 1u) << "no temporary file left";
}

TEST_F(FileIo, FailedAtomicWriteKeepsTheOldFile) {
    // The target is a directory that cannot be replaced by a file.
    fs::create_directories(dir_ / "out.bin" / "inside");
    const std::string fresh = "new";
    std::string error;
    EXPECT_FALSE(os::write_file_atomically(path("out.bin"), reinterpret_cast<const uint8_t*>(fresh.data()),
                                           fresh.size(), error));
    EXPECT_NE(error.find("out.bin"), std::string::npos) << error;
    EXPECT_TRUE(fs::is_directory(dir_ / "out.bin" / "inside"));
    EXPECT_EQ(entries(), 1u) << "the temporary file is removed";

    EXPECT_FALSE(os::write_file_atomically(path("no/such/dir/out.bin"), reinterpret_cast<const uint8_t*>("x"), 1,
                                           error));
}

}  // namespace
}  // namespace comflash::tool
