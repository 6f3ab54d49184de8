// Files as the tool uses them, one implementation per OS (files_posix.cpp,
// files_win32.cpp): inputs opened without waiting, outputs replaced
// atomically, record files that several processes append to, private
// copies of bytes in memory. Paths are UTF-8 everywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace comflash::tool::os {

// Opening for reading does not wait: a FIFO without a writer opens at once
// (POSIX), so that the caller can look at what it opened before reading.
std::FILE* open_file(const std::string& path, const char* mode);

// The size of an open regular file, or nullopt (pipes, devices).
std::optional<uint64_t> regular_file_size(std::FILE* file);

// What an open file is, for messages: "directory", "FIFO", ...
std::string file_type_name(std::FILE* file);

// Standard input in binary mode, for an input given as "-".
std::FILE* standard_input();

// Writes `size` bytes to the regular file `path` names (a symbolic link is
// followed and stays a link) through a temporary file beside that file,
// renamed over it only when every byte is on disk: it holds either its old
// content or the whole new one. A `path` that exists and is not a regular
// file is refused. The new file gets the umask's permissions, its owner's
// only with `owner_only`, and never one that the file it replaces lacked.
// `error` says what failed.
bool write_file_atomically(const std::string& path, const uint8_t* data, size_t size, bool owner_only,
                           std::string& error);

// A file opened for appending records, which other processes may append to at
// the same time. Each append goes in whole, under an exclusive lock on the
// file, and is on disk when it returns.
class AppendFile {
public:
    virtual ~AppendFile() = default;
    // Under the lock: `header` first when the file is still empty, then
    // `text`, then both flushed to disk. False with `error` saying why; the
    // file is then cut back to its length before, so that no part of the
    // text stays (a full disk would leave half a record, and the next
    // record glued to it).
    virtual bool append(const std::string& header, const std::string& text, std::string& error) = 0;
};

// Opens (or creates) `path` for appending. Only a regular file is taken: a
// directory, a device or a FIFO is refused with `error`. So is a symbolic
// link in a sticky folder that anyone may write to (/tmp) when the link
// belongs neither to this user nor to the folder's owner: another user may
// have planted it to make this process write where it points (the rule the
// Linux kernel's protected_symlinks applies).
std::unique_ptr<AppendFile> open_append_file(const std::string& path, std::string& error);

// A file in the system's temporary folder that only this user can read,
// holding bytes the program has in memory; removed when the object goes. A
// station's download processes read the image from such a copy: the image
// it loaded, whatever becomes of its file meanwhile.
class PrivateCopy {
public:
    virtual ~PrivateCopy() = default;
    virtual const std::string& path() const = 0;
};
// Null with `error` saying why when it cannot be made.
std::unique_ptr<PrivateCopy> make_private_copy(const std::vector<uint8_t>& bytes, std::string& error);

// Whether both paths name one existing file (links followed); false when
// either cannot be looked at.
bool same_file(const std::string& a, const std::string& b);

}  // namespace comflash::tool::os
