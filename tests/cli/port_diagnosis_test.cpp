// The cause the tool gives for a port that would not open, found by opening
// it again: every cause made for real on pseudo-terminals and files of the
// test's own. The causes that only a user who is not root meets are tried in
// a child process that becomes one (user 65534) when the test runs as root.
#include <gtest/gtest.h>

#include <string>

#include "ports/ports.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <grp.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#endif

namespace comflash::tool {
namespace {

#ifdef _WIN32

// Nothing here opens a port: a device name no port has, and files of the test's own.
TEST(PortDiagnosis, CausesFromCreateFileAndTheLineSettings) {
    std::string cause = port_open_failure_cause("\\\\.\\COMFLASH_NO_SUCH_PORT");
    EXPECT_EQ(cause.find("no such port"), 0u) << cause;
    EXPECT_EQ(diagnose_port_open("\\\\.\\COMFLASH_NO_SUCH_PORT").kind, "no-such-port");

    wchar_t folder[MAX_PATH], name[MAX_PATH];
    ASSERT_NE(GetTempPathW(MAX_PATH, folder), 0u);
    ASSERT_NE(GetTempFileNameW(folder, L"cfd", 0, name), 0u);
    const int length = WideCharToMultiByte(CP_UTF8, 0, name, -1, nullptr, 0, nullptr, nullptr);
    std::string path(size_t(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, name, -1, path.data(), length, nullptr, nullptr);
    path.pop_back();
    // Held as the library holds a port: shared with nobody.
    const HANDLE held = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    cause = port_open_failure_cause(path);
    EXPECT_EQ(cause.find("another program holds it open"), 0u) << cause;
    EXPECT_EQ(diagnose_port_open(path).kind, "held-by-another-program");
    CloseHandle(held);
    // Free, but with no line settings.
    cause = port_open_failure_cause(path);
    EXPECT_EQ(cause.find("it opens, but has no serial line settings"), 0u) << cause;
    EXPECT_EQ(diagnose_port_open(path).kind, "not-a-serial-port");
    DeleteFileW(name);
}

#else

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A pseudo-terminal of the test's own; the master stays open while it lives.
struct Pty {
    int master = -1;
    std::string path;
    Pty() {
        int slave = -1;
        char name[256];
        if (openpty(&master, &slave, name, nullptr, nullptr) == 0) {
            path = name;
            ::close(slave);
        }
    }
    ~Pty() {
        if (master >= 0) ::close(master);
    }
};

// A child that opens `path`, with a lock and/or the exclusive claim, and keeps it until killed.
struct Holder {
    pid_t pid = -1;
    Holder(const std::string& path, bool lock, bool exclusive) {
        int ready[2];
        if (pipe(ready) != 0) return;
        pid = fork();
        if (pid == 0) {
            const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
            const bool ok = fd >= 0 && (!lock || flock(fd, LOCK_EX) == 0) && (!exclusive || ioctl(fd, TIOCEXCL) == 0);
            (void)!::write(ready[1], ok ? "y" : "n", 1);
            pause();
            _exit(0);
        }
        char answer = 'n';
        ::close(ready[1]);
        if (::read(ready[0], &answer, 1) != 1 || answer != 'y') pid = -1;
        ::close(ready[0]);
    }
    ~Holder() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// The cause as a user who is not root sees it: from a child that becomes
// user 65534 when the test runs as root.
PortOpenFailure failure_as_other_user(const std::string& device) {
    int out[2];
    if (pipe(out) != 0) return {"", "pipe failed"};
    const pid_t child = fork();
    if (child == 0) {
        ::close(out[0]);
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(1);
        const PortOpenFailure failure = diagnose_port_open(device);
        const std::string text = failure.kind + "\n" + failure.cause;
        (void)!::write(out[1], text.data(), text.size());
        _exit(0);
    }
    ::close(out[1]);
    std::string cause;
    char buffer[512];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) cause.append(buffer, size_t(n));
    ::close(out[0]);
    waitpid(child, nullptr, 0);
    const size_t end = cause.find('\n');
    if (end == std::string::npos) return {"", cause};
    return {cause.substr(0, end), cause.substr(end + 1)};
}

class PortDiagnosis : public ::testing::Test {
protected:
    void SetUp() override {
        char directory[] = "/tmp/comflash-port-diagnosis-XXXXXX";
        ASSERT_NE(mkdtemp(directory), nullptr);
        dir = directory;
    }
    void TearDown() override {
        for (const char* name : {"/link", "/file"}) std::remove((dir + name).c_str());
        rmdir(dir.c_str());
    }
    std::string dir;
};

TEST_F(PortDiagnosis, MissingPortsLinksAndFiles) {
    std::string cause = port_open_failure_cause(dir + "/tty");
    EXPECT_EQ(cause, "no such port (" + dir + "/tty does not exist)");
    EXPECT_EQ(diagnose_port_open(dir + "/tty").kind, "no-such-port");
    // A link left by an emulator that has gone.
    ASSERT_EQ(symlink((dir + "/gone").c_str(), (dir + "/link").c_str()), 0);
    cause = port_open_failure_cause(dir + "/link");
    EXPECT_EQ(cause.find("no such port (" + dir + "/link is a link to " + dir + "/gone, which does not exist"), 0u)
        << cause;
    EXPECT_EQ(diagnose_port_open(dir + "/link").kind, "no-such-port");
    {
        FILE* file = std::fopen((dir + "/file").c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fclose(file);
    }
    cause = port_open_failure_cause(dir + "/file");
    EXPECT_EQ(cause.find(dir + "/file is not a serial port"), 0u) << cause;
    EXPECT_EQ(diagnose_port_open(dir + "/file").kind, "not-a-serial-port");
}

TEST_F(PortDiagnosis, AFreePortSaysSo) {
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    EXPECT_EQ(port_open_failure_cause(pty.path).find("it opens now"), 0u);
    EXPECT_EQ(diagnose_port_open(pty.path).kind, "port-open-failed");
}

// The holder is named by its process, also when the port is reached through a link.
TEST_F(PortDiagnosis, NamesTheProcessThatLocksThePort) {
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    ASSERT_EQ(symlink(pty.path.c_str(), (dir + "/link").c_str()), 0);
    // An idle process that has it open without a lock is not the one in the way.
    Holder bystander(pty.path, false, false);
    Holder locker(pty.path, true, false);
    ASSERT_GT(bystander.pid, 0);
    ASSERT_GT(locker.pid, 0);
    for (const std::string& device : {pty.path, dir + "/link"}) {
        const std::string cause = port_open_failure_cause(device);
        EXPECT_TRUE(contains(cause, "another program holds it open: ")) << cause;
        EXPECT_EQ(diagnose_port_open(device).kind, "held-by-another-program");
        EXPECT_TRUE(contains(cause, "(pid " + std::to_string(locker.pid) + ")")) << cause;
        EXPECT_FALSE(contains(cause, "(pid " + std::to_string(bystander.pid) + ")")) << cause;
    }
}

TEST_F(PortDiagnosis, CausesAUserWhoIsNotRootMeets) {
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    ASSERT_EQ(chmod(pty.path.c_str(), 0666), 0);
    {
        // Claimed for exclusive use by a process this user cannot look into.
        Holder exclusive(pty.path, false, true);
        ASSERT_GT(exclusive.pid, 0);
        const PortOpenFailure failure = failure_as_other_user(pty.path);
        const std::string& cause = failure.cause;
        EXPECT_EQ(failure.kind, "held-by-another-program");
        if (geteuid() == 0) {
            EXPECT_EQ(cause.find("another program holds it open (none that this user can see in /proc"), 0u) << cause;
        } else {
            EXPECT_EQ(cause.find("another program holds it open: "), 0u) << cause;
        }
    }
    if (geteuid() != 0) GTEST_SKIP() << "the permission causes need a device this user cannot open";
    ASSERT_EQ(chmod(pty.path.c_str(), 0600), 0);
    PortOpenFailure failure = failure_as_other_user(pty.path);
    EXPECT_EQ(failure.kind, "no-permission");
    EXPECT_EQ(failure.cause, "no permission to use " + pty.path + ": only its owner may open it; ask an administrator");
    const group* dialout = getgrnam("dialout");
    if (dialout == nullptr) GTEST_SKIP() << "no dialout group here";
    ASSERT_EQ(chown(pty.path.c_str(), 0, dialout->gr_gid), 0);
    ASSERT_EQ(chmod(pty.path.c_str(), 0660), 0);
    failure = failure_as_other_user(pty.path);
    EXPECT_EQ(failure.kind, "no-permission");
    EXPECT_EQ(failure.cause,
              "no permission to use " + pty.path +
                  ", which belongs to the group 'dialout': add your user to it (sudo usermod -aG dialout "
                  "$USER), then log in again");
}

#endif

}  // namespace
}  // namespace comflash::tool
