// The host's end of an emulator's line, opened raw, and a builder for
// request frames written from the frame tables.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace comflash::testing {

using Bytes = std::vector<uint8_t>;

// Low byte goes first and bits above `width` bytes are dropped: 0x0102 with width 2 appends 02 01.
inline void append_le(Bytes& out, uint32_t value, int width) {
    for (int i = 0; i < width; ++i) out.push_back(uint8_t(value >> (8 * i)));
}

// A frame with a good header check around `payload`.
inline Bytes frame_around(const Bytes& payload, uint8_t frame_type = 2) {
    Bytes frame = {0xA5, frame_type, 0, 0, 0};
    append_le(frame, uint32_t(payload.size()), 2);
    // The sum skips the sync byte and covers the type, the three zero bytes and both length bytes.
    // For type 2 and a 2-byte payload it is 4, so the check byte is 0xFB, as in ack().
    unsigned sum = 0;
    for (size_t i = 1; i <= 6; ++i) sum += frame[i];
    frame.push_back(uint8_t(~sum));
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

// The payload is a 12-byte prefix and then the block. Nothing is compared with `segment_length`,
// so a test can also build a block that lies outside its segment.
inline Bytes data_block_frame(uint8_t sequence, uint32_t segment_length, uint32_t offset, const Bytes& block) {
    Bytes payload = {1, sequence};
    append_le(payload, segment_length, 4);
    append_le(payload, uint32_t(block.size()), 2);
    append_le(payload, 0x04000000u + offset, 4);
    payload.insert(payload.end(), block.begin(), block.end());
    return frame_around(payload);
}

// `flags` are ORed into command code 2, and five 4-byte fields follow the sequence number, giving
// a 22-byte payload.
inline Bytes program_frame(uint8_t sequence, uint8_t flags, uint32_t target, uint32_t length, uint32_t checksum,
                           uint32_t staging = 0x04000000, uint32_t trailing = 0x08000000) {
    Bytes payload = {uint8_t(2 | flags), sequence};
    append_le(payload, target, 4);
    append_le(payload, length, 4);
    append_le(payload, staging, 4);
    append_le(payload, checksum, 4);
    append_le(payload, trailing, 4);
    return frame_around(payload);
}

// The sum wraps at 32 bits; bytes 1 and 2 give 0xFFFFFFFC, and no bytes give 0xFFFFFFFF.
inline uint32_t complement_of_sum(const Bytes& bytes) {
    uint32_t sum = 0;
    for (uint8_t b : bytes) sum += b;
    return ~sum;
}

inline Bytes ack(uint8_t sequence) { return {0xA5, 0x02, 0x00, 0x00, 0x00, 0x02, 0x00, 0xFB, 0x05, sequence}; }

class HostLine {
public:
    explicit HostLine(const std::string& path) {
        // Non-blocking, so that a full line makes write() return at once and send() can bound its
        // wait with poll().
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (fd_ < 0) return;
        termios settings{};
        tcgetattr(fd_, &settings);
        // Without raw mode the terminal layer could echo, translate or hold back bytes of a binary
        // frame.
        cfmakeraw(&settings);
        tcsetattr(fd_, TCSANOW, &settings);
    }
    ~HostLine() {
        if (fd_ >= 0) ::close(fd_);
    }
    // The destructor closes the descriptor, so a copy would close it a second time.
    HostLine(const HostLine&) = delete;
    HostLine& operator=(const HostLine&) = delete;

    bool ok() const { return fd_ >= 0; }

    bool send(const Bytes& bytes) const {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += size_t(n);
            } else {
                pollfd entry{fd_, POLLOUT, 0};
                // The 5 seconds bound each wait, not the whole call; on false, part of the bytes
                // may already be sent.
                if (poll(&entry, 1, 5000) <= 0) return false;
            }
        }
        return true;
    }

    // Reads until `count` bytes came or `quiet_ms` passed without one. The
    // arrival time of every read chunk goes to `chunk_times` when given.
    Bytes receive(size_t count, int quiet_ms = 2000,
                  std::vector<std::chrono::steady_clock::time_point>* chunk_times = nullptr) const {
        Bytes bytes;
        uint8_t chunk[4096];
        while (bytes.size() < count) {
            pollfd entry{fd_, POLLIN, 0};
            if (poll(&entry, 1, quiet_ms) <= 0) break;
            // Never asks for more than is still missing, so later bytes stay queued for the next
            // call.
            const ssize_t n =
                ::read(fd_, chunk, sizeof chunk < count - bytes.size() ? sizeof chunk : count - bytes.size());
            // poll() also wakes for a hangup, where read() gives no data.
            if (n <= 0) {
                hung_up_ = true;
                break;
            }
            if (chunk_times != nullptr) chunk_times->push_back(std::chrono::steady_clock::now());
            bytes.insert(bytes.end(), chunk, chunk + n);
        }
        return bytes;
    }

    // True once a read found the line hung up.
    bool hung_up() const { return hung_up_; }

private:
    int fd_ = -1;
    // Mutable because receive() is const; once set, it stays set.
    mutable bool hung_up_ = false;
};

}  // namespace comflash::testing
