// What a program started by this process inherits of its descriptors: its
// standard streams and nothing else, whoever opened the rest (a library's
// socket, a descriptor this process was itself given by its parent).
#pragma once

namespace comflash::tool::os {

// Marks every open descriptor from `first` up close-on-exec. Only
// async-signal-safe calls: a child forked while other threads ran calls it
// between fork and exec. The kernel's close_range where it has one (Linux
// 5.11 on), else mark_listed_close_on_exec().
void mark_close_on_exec(int first);

// The same without close_range: each descriptor /proc/self/fd lists, or,
// where /proc cannot be read, each number below the limit on open files.
void mark_listed_close_on_exec(int first);

}  // namespace comflash::tool::os
