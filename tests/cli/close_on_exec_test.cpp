// Descriptors marked close-on-exec in bulk before a station starts a program:
// with the kernel's close_range and with the listing of /proc/self/fd.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "os/close_on_exec.h"

namespace comflash::tool::os {
namespace {

bool closes_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(CloseOnExec, MarksEveryDescriptorFromTheFirstUpAndNoneBelow) {
    for (void (*mark)(int) : {&mark_close_on_exec, &mark_listed_close_on_exec}) {
        std::vector<int> fds;
        for (int i = 0; i < 2; ++i) {
            int ends[2];
            ASSERT_EQ(::pipe(ends), 0);  // without O_CLOEXEC, as a library may open one
            fds.insert(fds.end(), ends, ends + 2);
        }
        fds.push_back(::fcntl(fds[0], F_DUPFD, 200));  // one far above the others
        ASSERT_GE(fds.back(), 200);
        std::sort(fds.begin(), fds.end());
        for (int fd : fds) ASSERT_FALSE(closes_on_exec(fd)) << fd;
        mark(fds[1]);
        EXPECT_FALSE(closes_on_exec(fds[0])) << fds[0];
        for (size_t i = 1; i < fds.size(); ++i) EXPECT_TRUE(closes_on_exec(fds[i])) << fds[i];
        for (int fd : fds) ::close(fd);
    }
}

}  // namespace
}  // namespace comflash::tool::os
