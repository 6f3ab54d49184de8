// The protocol's read_reply on an arbitrary byte stream, over a link of its own.
//
// Input: byte 0 is the capacity of the caller's buffer (0 to 255, a heap block
// of exactly that size), bytes 1-4 the tick count at the start (little-endian,
// so the hunt may cross the counter's wrap), the rest the bytes on the line.
// Each read returns up to the count asked, fewer only where the data ends.
// The tick count moves on 1 ms per look (fuzz_clock.cpp), so the hunt ends
// after 501 reads that brought no sync byte.
//
// The result is compared with a plain reading of the frame rules: sync within
// the deadline, seven header bytes with a matching check, a payload that fits
// both buffers and arrives whole.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "comflash.h"
#include "fuzz_clock.h"
#include "image_model.h"
#include "platform/platform.h"
#include "protocol/link.h"
#include "protocol/reply_reader.h"

using namespace comflash;
using namespace comflash::fuzz;

namespace {

constexpr uint32_t RECEIVE_BUFFER = 128;
constexpr uint32_t DEADLINE_MS = 500;

const uint8_t* line = nullptr;
size_t line_size = 0;
size_t cursor = 0;

uint32_t line_read(uint8_t* buffer, uint32_t count, uint32_t* received) {
    check(count <= RECEIVE_BUFFER, "a read asks for more than the receive buffer holds");
    const size_t left = line_size - cursor;
    const uint32_t n = left < count ? uint32_t(left) : count;
    if (n > 0) std::memcpy(buffer, line + cursor, n);
    cursor += n;
    *received = n;
    return n == count ? 1 : 0xFFFFFFFF;
}

struct Expected {
    bool result = false;
    uint32_t length = 0;
    std::vector<uint8_t> payload;
    size_t consumed = 0;  // meaningful when result is true
};

Expected expected_reply(const uint8_t* bytes, size_t size, uint32_t capacity) {
    Expected e;
    size_t at = 0;
    uint32_t misses = 0;  // 1-byte reads that brought no sync byte; each one looks at the clock
    for (;;) {
        if (at < size && bytes[at++] == 0xA5) break;
        if (++misses > DEADLINE_MS) return e;
    }
    if (size - at < 7) return e;
    const uint8_t* header = bytes + at;
    at += 7;
    uint8_t sum = 0;
    for (int i = 0; i < 6; ++i) sum = uint8_t(sum + header[i]);
    if (uint8_t(~sum) != header[6]) return e;
    const uint32_t length = uint32_t(header[4]) | uint32_t(header[5]) << 8;
    if (length > capacity || length > RECEIVE_BUFFER) return e;
    if (size - at < length) return e;
    e.result = true;
    e.length = length;
    e.payload.assign(bytes + at, bytes + at + length);
    e.consumed = at + length;
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint8_t head[5] = {};
    const size_t head_size = size < sizeof head ? size : sizeof head;
    std::memcpy(head, data, head_size);
    const uint32_t capacity = head[0];
    line = data + head_size;
    line_size = size - head_size;
    cursor = 0;
    clock_reset(le32(head + 1));

    // The line's bytes in a block of their own, so a read past them is caught too.
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[line_size]);
    if (line_size > 0) std::memcpy(bytes.get(), line, line_size);
    line = bytes.get();

    std::unique_ptr<uint8_t[]> destination(new uint8_t[capacity]);
    uint8_t sequence = 0;
    uint32_t failure = DOWNLOAD_FAILURE_NONE;
    uint32_t wait_started_ms = 0;
    const protocol::Link link{line_read, nullptr, nullptr, nullptr, nullptr, nullptr, sequence, failure, wait_started_ms};
    uint32_t length = 0xDEADBEEF;
    // As after a request whose queue emptied past its line time: the deadline from now.
    const bool result = protocol::read_reply(link, platform_tick_ms(), destination.get(), capacity, length);

    const Expected e = expected_reply(bytes.get(), line_size, capacity);
    check(result == e.result, "read_reply verdict");
    check(result == (failure == DOWNLOAD_FAILURE_NONE), "a reason is left exactly when no reply was read");
    if (result) {
        check(length == e.length, "announced length");
        check(length == 0 || std::memcmp(destination.get(), e.payload.data(), length) == 0, "payload bytes");
        check(cursor == e.consumed, "a good reply is read to its end and no further");
    }
    return 0;
}
