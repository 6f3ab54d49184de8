// Descriptors marked close-on-exec in bulk, safe between fork and exec.
#include "os/close_on_exec.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>

namespace comflash::tool::os {

namespace {

// A descriptor's number from its name in /proc/self/fd; -1 for "." and "..".
int descriptor_number(const char* name) {
    int number = 0;
    for (; *name != '\0'; ++name) {
        if (*name < '0' || *name > '9' || number > 100000000) return -1;
        number = number * 10 + (*name - '0');
    }
    return number;
}

// Each descriptor /proc/self/fd lists; false when it cannot be read. Read
// with getdents64 into a buffer of its own: opendir would allocate.
bool mark_listed_in_proc(int first) {
    const int folder = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return false;
    alignas(struct dirent64) char entries[4096];
    ssize_t n;
    while ((n = ::getdents64(folder, entries, sizeof entries)) > 0) {
        for (ssize_t at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(entries + at);
            const int number = descriptor_number(entry->d_name);
            if (number >= first) ::fcntl(number, F_SETFD, FD_CLOEXEC);
            at += entry->d_reclen;
        }
    }
    ::close(folder);
    return n == 0;
}

}  // namespace

void mark_close_on_exec(int first) {
    if (::close_range(unsigned(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    mark_listed_close_on_exec(first);
}

void mark_listed_close_on_exec(int first) {
    if (mark_listed_in_proc(first)) return;
    // No /proc (a chroot): every number that can be open. The kernel holds
    // no more than 2^20 descriptors per process by default (fs.nr_open).
    struct rlimit limit {};
    rlim_t end = 1 << 20;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < end) end = limit.rlim_cur;
    for (rlim_t number = rlim_t(first); number < end; ++number) ::fcntl(int(number), F_SETFD, FD_CLOEXEC);
}

}  // namespace comflash::tool::os
