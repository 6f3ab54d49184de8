// Inputs read through unbuffered stdio in one chunk that is wiped at the
// end, so that a key file's bytes stay nowhere else; regular files only.
#include "file_io.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "os/files.h"
#include "platform/secure_wipe.h"

namespace comflash::tool {

namespace {

// "standard input" or the quoted path, for messages.
std::string input_name(const std::string& path) {
    return is_standard_input(path) ? std::string("standard input") : "'" + path + "'";
}

std::string too_large_message(const std::string& path, uint64_t limit) {
    return input_name(path) + " is larger than " + std::to_string(limit) + " bytes";
}

// Standard input is not this code's to close.
void close_input(std::FILE* file) {
    if (file != stdin) std::fclose(file);
}

}  // namespace

// Only the exact text counts: "./-" names a file called "-".
bool is_standard_input(const std::string& path) { return path == "-"; }

// The old content is dropped first and every failure leaves it empty, so a caller never sees part
// of a file.
ReadStatus read_file(const std::string& path, uint64_t limit, std::vector<uint8_t>& content, std::string& error) {
    content.clear();
    const bool from_stdin = is_standard_input(path);
    std::FILE* file = from_stdin ? os::standard_input() : os::open_file(path, "rb");
    if (file == nullptr) {
        error = "cannot open '" + path + "': " + std::strerror(errno);
        return ReadStatus::unreadable;
    }
    const std::optional<uint64_t> size = os::regular_file_size(file);
    // Regular files only: a device may never end, a FIFO may never be written.
    if (!size && !from_stdin) {
        // Built before the close, since the type is asked of the open file.
        error = "'" + path + "' is a " + os::file_type_name(file) + ", not a regular file: name a regular file";
        close_input(file);
        return ReadStatus::unreadable;
    }
    if (size && *size > limit) {
        close_input(file);
        error = too_large_message(path, limit);
        return ReadStatus::too_large;
    }
    // The size is within the limit by now. It only saves reallocations; the loop still reads to
    // the actual end.
    if (size) content.reserve(size_t(*size));
    // Unbuffered, and the one chunk wiped at the end: a key file's bytes must
    // not stay behind in a stdio buffer or on the stack.
    std::setvbuf(file, nullptr, _IONBF, 0);
    uint8_t chunk[65536];
    // The destructor wipes the chunk on every return below, early ones included.
    struct WipeOnExit {
        uint8_t* bytes;
        size_t size;
        ~WipeOnExit() { secure_wipe(bytes, size); }
    } wipe_chunk{chunk, sizeof chunk};
    for (;;) {
        const size_t got = std::fread(chunk, 1, sizeof chunk, file);
        if (got > 0) {
            // Checked before appending; exactly `limit` bytes still pass.
            if (content.size() + got > limit) {
                close_input(file);
                content.clear();
                error = too_large_message(path, limit);
                return ReadStatus::too_large;
            }
            content.insert(content.end(), chunk, chunk + got);
        }
        // A short count means end or error. An input of exactly 65536 bytes takes a second read,
        // which returns 0.
        if (got < sizeof chunk) break;
    }
    const bool failed = std::ferror(file) != 0;
    // Saved now because closing may change errno.
    const int read_errno = errno;
    close_input(file);
    if (failed) {
        content.clear();
        error = "cannot read " + input_name(path) + ": " + std::strerror(read_errno);
        return ReadStatus::unreadable;
    }
    return ReadStatus::ok;
}

std::optional<uint64_t> regular_file_size(const std::string& path) {
    if (is_standard_input(path)) return std::nullopt;  // read up to the limit instead
    std::FILE* file = os::open_file(path, "rb");
    if (file == nullptr) return std::nullopt;
    const std::optional<uint64_t> size = os::regular_file_size(file);
    // Closed directly: standard input has already returned above.
    std::fclose(file);
    return size;
}

}  // namespace comflash::tool
