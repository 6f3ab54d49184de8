// Reading inputs with a size limit, and the all-or-nothing output write.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "file_io.h"
#include "os/files.h"

namespace comflash::tool {
namespace {

namespace fs = std::filesystem;

// Runs the file reader and the all-or-nothing writer against real files, each test in a fresh
// directory of its own. SetUp makes that directory and TearDown deletes it, so a test can count
// the entries at its end to show that no temporary file was left. Outside Windows, further tests
// cover FIFOs, symbolic links, permission modes and standard input. Two of these change state of
// the whole process, the umask and descriptor 0, and keep the old value to put it back.
class FileIo : public ::testing::Test {
protected:
    void SetUp() override {
        // The test's own name is part of the directory's name, which keeps the tests of this
        // fixture out of each other's files.
        dir_ = fs::temp_directory_path() /
               ("comflash-cli-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that ended before TearDown can leave a directory of the same name behind, and its
        // files would upset the counts of entries().
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const char* name) const { return (dir_ / name).string(); }
    // Binary mode keeps the bytes as given on Windows too. The stream is a temporary, closed at
    // the end of the statement, so the file is complete when put() returns. It creates no parent
    // directory and reports no failure.
    static void put(const std::string& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }
    static std::string get(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        // A file that cannot be opened reads as an empty string here, so a comparison with
        // non-empty text also shows that the file exists.
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Counts the directory's direct entries only: a subdirectory counts as one whatever it holds,
    // and so does a link.
    size_t entries() const { return size_t(std::distance(fs::directory_iterator(dir_), fs::directory_iterator())); }

    fs::path dir_;
};

TEST_F(FileIo, ReadsWithinTheLimitOnly) {
    // Five bytes against limits of 5 and 4: the limit is the largest size still accepted, not the
    // first one refused.
    put(path("seg"), "12345");
    std::vector<uint8_t> content;
    std::string error;
    EXPECT_EQ(read_file(path("seg"), 5, content, error), ReadStatus::ok);
    EXPECT_EQ(std::string(content.begin(), content.end()), "12345");
    EXPECT_EQ(read_file(path("seg"), 4, content, error), ReadStatus::too_large);
    EXPECT_NE(error.find("seg"), std::string::npos);
    EXPECT_EQ(read_file(path("missing"), 5, content, error), ReadStatus::unreadable);
    EXPECT_NE(error.find("missing"), std::string::npos) << error;
    // On some systems a directory opens for reading and fails only at the first read; both ways
    // have to end as unreadable.
    EXPECT_EQ(read_file(dir_.string(), 5, content, error), ReadStatus::unreadable) << "a directory";
}

TEST_F(FileIo, AtomicWriteReplacesWholeAndLeavesNothingBehind) {
    put(path("out.bin"), "old content");
    // Shorter than the old content on purpose: written over it in place without cutting the file,
    // it would leave "new content".
    const std::string fresh = "new";
    std::string error;
    ASSERT_TRUE(os::write_file_atomically(path("out.bin"), reinterpret_cast<const uint8_t*>(fresh.data()), fresh.size(),
                                          false, error))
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
                                           fresh.size(), false, error));
    EXPECT_NE(error.find("out.bin"), std::string::npos) << error;
    // The inner directory shows that out.bin was not emptied or removed to make room before the
    // write failed.
    EXPECT_TRUE(fs::is_directory(dir_ / "out.bin" / "inside"));
    EXPECT_EQ(entries(), 1u) << "the temporary file is removed";

    // With the parent directory missing there is nowhere to put the file, and that has to come
    // back as a failure too.
    EXPECT_FALSE(
        os::write_file_atomically(path("no/such/dir/out.bin"), reinterpret_cast<const uint8_t*>("x"), 1, false, error));
}

#if !defined(_WIN32)

// Writes `content` to `p` as pack does.
bool write(const std::string& p, const std::string& content, bool owner_only, std::string& error) {
    return os::write_file_atomically(p, reinterpret_cast<const uint8_t*>(content.data()), content.size(), owner_only,
                                     error);
}

TEST_F(FileIo, RefusesDestinationsThatAreNotRegularFiles) {
    // The pipe stays open until the loop is done, because the /proc entry that "to-pipe" names
    // exists only as long as the descriptor does.
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    fs::create_directory(dir_ / "dir");
    // A relative link target is resolved from the directory of the link, so "fifo" means the
    // neighbour in dir_, whatever the working directory is.
    fs::create_symlink("fifo", dir_ / "to-fifo");
    fs::create_symlink("/proc/self/fd/" + std::to_string(pipe_ends[1]), dir_ / "to-pipe");  // like /proc/self/fd/1
    fs::create_symlink("dir", dir_ / "to-dir");
    fs::create_symlink("missing", dir_ / "dangling");
    struct Case {
        const char* name;
        const char* message;
    };
    for (const Case& c : {Case{"fifo", "is a FIFO, not a regular file"},
                          Case{"to-fifo", "is a symbolic link to a FIFO, not a regular file"},
                          Case{"to-pipe", "is a symbolic link to a FIFO, not a regular file"},
                          Case{"dir", "is a directory, not a regular file"},
                          Case{"to-dir", "is a symbolic link to a directory, not a regular file"},
                          Case{"dangling", "is a symbolic link to a file that does not exist"}}) {
        // symlink_status looks at the entry itself and does not follow a link. A link replaced by
        // a regular file would therefore show as a change of type, and the dangling link has a
        // type to compare.
        const fs::file_type before = fs::symlink_status(dir_ / c.name).type();
        std::string error;
        EXPECT_FALSE(write(path(c.name), "new", false, error)) << c.name;
        // The message quotes the path as the caller gave it, not the target a link leads to.
        EXPECT_NE(error.find("'" + path(c.name) + "'"), std::string::npos) << error;
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_EQ(fs::symlink_status(dir_ / c.name).type(), before) << c.name;
    }
    // The six are fifo, dir, to-fifo, to-pipe, to-dir and dangling.
    EXPECT_EQ(entries(), 6u) << "no temporary file left";
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
}

TEST_F(FileIo, FollowsASymbolicLinkToARegularFile) {
    // The file lives in another directory than the links, so that a temporary file left beside
    // either of them can be told apart by the two counts at the end.
    fs::create_directory(dir_ / "real");
    put(path("real/image.bin"), "old content");
    fs::create_symlink("real/image.bin", dir_ / "link.bin");
    fs::create_symlink("link.bin", dir_ / "link-to-link.bin");
    for (const char* name : {"link.bin", "link-to-link.bin"}) {
        // The text differs for each link, so the second pass cannot succeed on what the first one
        // wrote.
        const std::string fresh = std::string("new through ") + name;
        std::string error;
        ASSERT_TRUE(write(path(name), fresh, false, error)) << error;
        EXPECT_EQ(get(path("real/image.bin")), fresh);
    }
    // read_symlink gives the text stored in the link without resolving it; it would fail if the
    // write had replaced the link by a file.
    EXPECT_EQ(fs::read_symlink(dir_ / "link.bin"), "real/image.bin") << "the link stays a link";
    EXPECT_EQ(fs::read_symlink(dir_ / "link-to-link.bin"), "link.bin");
    EXPECT_EQ(entries(), 3u) << "no temporary file beside the links";
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "real"), fs::directory_iterator()), 1)
        << "no temporary file beside the file";
}

// Gives a mode in the form chmod takes, so that a failed comparison shows "0644" and not the
// decimal 420.
std::string octal(mode_t mode) {
    char text[16];
    std::snprintf(text, sizeof text, "%04o", unsigned(mode));
    return text;
}

TEST_F(FileIo, ModeOfTheWrittenFile) {
    struct Case {
        int existing;  // mode of the file replaced; -1 for none
        bool owner_only;
        mode_t umask;
        mode_t expected;
    };
    // Each expected mode is the old file's mode, or 0666 for a new file, without the umask's bits,
    // and cut to 0600 when owner_only is set. For example, 0660 under umask 022 gives 0640.
    const Case cases[] = {
        {-1, false, 022, 0644},   {-1, false, 002, 0664},    // a new plain file follows the umask
        {-1, true, 022, 0600},    {-1, true, 0, 0600},       // one holding a key is its owner's only
        {0600, false, 022, 0600}, {0640, false, 022, 0640},  // a stricter file keeps its mode
        {0644, true, 022, 0600},  {0666, false, 022, 0644},  // a looser one does not
        {0660, false, 022, 0640},                            // no permission that the old file or the umask lacks
    };
    for (const Case& c : cases) {
        const std::string out = path("out.bin");
        // The rows share one path, so the file of the row before has to go, or a row with -1 would
        // replace a file instead of creating one.
        fs::remove(out);
        if (c.existing >= 0) {
            put(out, "old");
            // chmod is not subject to the umask, so the old file has exactly the mode of the row.
            ASSERT_EQ(::chmod(out.c_str(), mode_t(c.existing)), 0);
        }
        const mode_t saved = ::umask(c.umask);
        std::string error;
        // The result is kept and asserted only once the umask is back: ASSERT_TRUE leaves the test
        // on failure, and the changed umask would stay for the tests that follow.
        const bool written = write(out, "new", c.owner_only, error);
        ::umask(saved);
        ASSERT_TRUE(written) << error;
        struct stat info {};
        ASSERT_EQ(::stat(out.c_str(), &info), 0);
        // The mask drops the file type bits of st_mode and keeps the permission, set-id and sticky
        // bits.
        EXPECT_EQ(octal(info.st_mode & 07777), octal(c.expected))
            << "existing " << (c.existing < 0 ? "none" : octal(mode_t(c.existing))) << ", owner_only " << c.owner_only
            << ", umask " << octal(c.umask);
    }
}

// Standard input, here a pipe, is read for "-" up to the same limit as a file.
TEST_F(FileIo, ReadsStandardInputForADash) {
    struct Case {
        uint64_t limit;
        ReadStatus expected;
    };
    // A duplicate keeps the original standard input open while dup2 puts one pipe after another in
    // its place.
    const int saved_stdin = ::dup(0);
    for (const Case& c : {Case{5, ReadStatus::ok}, Case{4, ReadStatus::too_large}}) {
        int pipe_ends[2];
        ASSERT_EQ(::pipe(pipe_ends), 0);
        // The leading :: picks the system call, since the plain name finds the write() helper
        // above. Five bytes fit in the pipe's buffer, so this does not wait for a reader. Closing
        // the write end afterwards is what lets the reader see the end of the input.
        ASSERT_EQ(::write(pipe_ends[1], "12345", 5), 5);
        ::close(pipe_ends[1]);
        ::dup2(pipe_ends[0], 0);
        ::close(pipe_ends[0]);
        std::clearerr(stdin);  // the previous case left it at its end
        std::vector<uint8_t> content;
        std::string error;
        EXPECT_EQ(read_file("-", c.limit, content, error), c.expected) << "limit " << c.limit << ": " << error;
        if (c.expected == ReadStatus::ok) {
            EXPECT_EQ(std::string(content.begin(), content.end()), "12345");
        }
    }
    ::dup2(saved_stdin, 0);
    ::close(saved_stdin);
}

#endif

}  // namespace
}  // namespace comflash::tool
