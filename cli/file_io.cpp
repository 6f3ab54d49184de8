#include "file_io.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "os.h"
#include "secure_wipe.h"

namespace comflash::tool {

namespace {

std::string too_large_message(const std::string& path, uint64_t limit) {
    return "'" + path + "' is larger than " + std::to_string(limit) + " bytes";
}

}  // namespace

ReadStatus read_file(const std::string& path, uint64_t limit, std::vector<uint8_t>& content, std::string& error) {
    content.clear();
    std::FILE* file = os::open_file(path, "rb");
    if (file == nullptr) {
        error = "cannot open '" + path + "': " + std::strerror(errno);
        return ReadStatus::unreadable;
    }
    const std::optional<uint64_t> size = os::regular_file_size(file);
    if (size && *size > limit) {
        std::fclose(file);
        error = too_large_message(path, limit);
        return ReadStatus::too_large;
    }
    if (size) content.reserve(size_t(*size));
    // Unbuffered, and the one chunk wiped at the end: a key file's bytes must
    // not stay behind in a stdio buffer or on the stack.
    std::setvbuf(file, nullptr, _IONBF, 0);
    uint8_t chunk[65536];
    struct WipeOnExit {
        uint8_t* bytes;
        size_t size;
        ~WipeOnExit() { secure_wipe(bytes, size); }
    } wipe_chunk{chunk, sizeof chunk};
    for (;;) {
        const size_t got = std::fread(chunk, 1, sizeof chunk, file);
        if (got > 0) {
            if (content.size() + got > limit) {
                std::fclose(file);
                content.clear();
                error = too_large_message(path, limit);
                return ReadStatus::too_large;
            }
            content.insert(content.end(), chunk, chunk + got);
        }
        if (got < sizeof chunk) break;
    }
    const bool failed = std::ferror(file) != 0;
    const int read_errno = errno;
    std::fclose(file);
    if (failed) {
        content.clear();
        error = "cannot read '" + path + "': " + std::strerror(read_errno);
        return ReadStatus::unreadable;
    }
    return ReadStatus::ok;
}

std::optional<uint64_t> regular_file_size(const std::string& path) {
    std::FILE* file = os::open_file(path, "rb");
    if (file == nullptr) return std::nullopt;
    const std::optional<uint64_t> size = os::regular_file_size(file);
    std::fclose(file);
    return size;
}

}  // namespace comflash::tool
