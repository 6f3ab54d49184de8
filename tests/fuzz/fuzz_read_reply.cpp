// The protocol's read_reply on an arbitrary byte stream, over a link of its own.
//
// Input: byte 0 is the capacity of the caller's buffer (0 to 255, a heap block
// of exactly that size), bytes 1-4 the tick count at the start (little-endian,
// so the hunt may cross the counter's wrap), byte 5 a count n, then n read
// plans, one per read in order, then the bytes on the line. A plan byte's low
// six bits are the most bytes its read brings (63: all it asks for), as a read
// that times out early does, and its top two bits the time the read takes: 0,
// 50, 400 or 3000 ms, so the deadline can pass in the middle of a frame. Reads
// past the plans bring all they ask for at once. Each read also ends where the
// data ends. The tick count moves on 1 ms per look (fuzz_clock.cpp).
//
// The result is compared with a plain reading of the frame rules on the same
// reads: a sync byte within the deadline, seven header bytes in one read with
// a matching check, a payload that fits both buffers and arrives whole in
// reads of at most 32 bytes. Whatever the line does, no read asks for more
// than 32 bytes, and once the reply window has passed no read starts but the
// few that finish a frame already begun.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "comflash.h"
#include "fuzz_clock.h"
#include "image_model.h"
#include "platform/platform.h"
#include "protocol/frame.h"
#include "protocol/link.h"
#include "protocol/reply_reader.h"

using namespace comflash;
using namespace comflash::fuzz;

namespace {

constexpr uint32_t JUMP_MS[4] = {0, 50, 400, 3000};
constexpr uint8_t WHOLE_READ = 0x3F;

// One read as a plan gives it: how many bytes it brings of `count`, how long it takes.
struct Read {
    uint32_t brought;
    uint32_t took_ms;
};

// The line and the plans, read the same way by the link and by the reference.
class Line {
public:
    Line(const uint8_t* plans, size_t plan_count, const uint8_t* bytes, size_t size)
        : plans_(plans), plan_count_(plan_count), bytes_(bytes), size_(size) {}

    Read take(uint32_t count) {
        const uint8_t plan = next_plan_ < plan_count_ ? plans_[next_plan_++] : WHOLE_READ;
        const uint32_t limit = (plan & WHOLE_READ) == WHOLE_READ ? count : plan & WHOLE_READ;
        uint32_t n = count < limit ? count : limit;
        if (size_ - cursor_ < n) n = uint32_t(size_ - cursor_);
        cursor_ += n;
        return {n, JUMP_MS[plan >> 6]};
    }
    size_t cursor() const { return cursor_; }
    const uint8_t* at(size_t offset) const { return bytes_ + offset; }

private:
    const uint8_t* plans_;
    size_t plan_count_;
    const uint8_t* bytes_;
    size_t size_;
    size_t next_plan_ = 0;
    size_t cursor_ = 0;
};

Line* line = nullptr;
uint32_t start_ms = 0;
uint32_t late_reads = 0;  // reads begun once the reply window had passed

uint32_t line_read(uint8_t* buffer, uint32_t count, uint32_t* received) {
    check(count <= MAX_READ_LENGTH, "a read asks for at most 32 bytes");
    const uint32_t since_start = uint32_t(clock_now() - start_ms);
    if (since_start >= REPLY_WINDOW_MS) ++late_reads;
    const size_t from = line->cursor();
    const Read read = line->take(count);
    if (read.brought > 0) std::memcpy(buffer, line->at(from), read.brought);
    clock_advance(read.took_ms);
    *received = read.brought;
    return read.brought == count ? 1 : 0xFFFFFFFF;
}

struct Expected {
    bool result = false;
    uint32_t length = 0;
    std::vector<uint8_t> payload;
    size_t consumed = 0;  // meaningful when result is true
};

// The frame rules, on the same reads as the reader's.
Expected expected_reply(Line& reads, const uint8_t* bytes, uint32_t capacity) {
    Expected e;
    uint32_t elapsed = 1;  // the look that starts the wait has moved the clock by 1 ms
    for (;;) {
        const size_t from = reads.cursor();
        const Read read = reads.take(1);
        elapsed += read.took_ms;
        if (read.brought == 1 && bytes[from] == FRAME_SYNC) break;
        // A read that brought no sync byte is followed by a look at the clock.
        if (elapsed > SYNC_DEADLINE_MS) return e;
        elapsed += 1;
    }
    const size_t header_at = reads.cursor();
    if (reads.take(7).brought != 7) return e;
    const uint8_t* header = bytes + header_at;
    uint8_t sum = 0;
    for (int i = 0; i < 6; ++i) sum = uint8_t(sum + header[i]);
    if (uint8_t(~sum) != header[6]) return e;
    const uint32_t length = uint32_t(header[4]) | uint32_t(header[5]) << 8;
    if (length > capacity || length > RECEIVE_BUFFER_LENGTH) return e;
    const size_t payload_at = reads.cursor();
    for (uint32_t got = 0; got < length;) {
        const uint32_t want = length - got < MAX_READ_LENGTH ? length - got : MAX_READ_LENGTH;
        if (reads.take(want).brought != want) return e;
        got += want;
    }
    e.result = true;
    e.length = length;
    e.payload.assign(bytes + payload_at, bytes + payload_at + length);
    e.consumed = payload_at + length;
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint8_t head[6] = {};
    const size_t head_size = size < sizeof head ? size : sizeof head;
    std::memcpy(head, data, head_size);
    const uint32_t capacity = head[0];
    const size_t plan_count = head[5] < size - head_size ? head[5] : size - head_size;
    const uint8_t* plans = data + head_size;
    const size_t line_size = size - head_size - plan_count;

    // The line's bytes in a block of their own, so a read past them is caught too.
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[line_size]);
    if (line_size > 0) std::memcpy(bytes.get(), plans + plan_count, line_size);

    start_ms = le32(head + 1);
    clock_reset(start_ms);
    late_reads = 0;
    Line reads(plans, plan_count, bytes.get(), line_size);
    line = &reads;

    std::unique_ptr<uint8_t[]> destination(new uint8_t[capacity]);
    uint8_t sequence = 0;
    uint32_t failure = DOWNLOAD_FAILURE_NONE;
    uint32_t wait_started_ms = 0;
    const protocol::Link link{line_read, nullptr, nullptr, nullptr, nullptr, nullptr, sequence, failure, wait_started_ms};
    uint32_t length = 0xDEADBEEF;
    // As after a request whose last byte went out at the call: its deadline counts from the first look.
    const bool result = protocol::read_reply(link, platform_tick_ms(), destination.get(), capacity, length);
    const size_t consumed = reads.cursor();

    Line again(plans, plan_count, bytes.get(), line_size);
    const Expected e = expected_reply(again, bytes.get(), capacity);
    check(result == e.result, "read_reply verdict");
    check(result == (failure == DOWNLOAD_FAILURE_NONE), "a reason is left exactly when no reply was read");
    check(wait_started_ms == start_ms, "the reply wait starts at the call");
    // Past the window only a frame already begun is finished: its header and at most four payload reads.
    check(late_reads <= 1 + RECEIVE_BUFFER_LENGTH / MAX_READ_LENGTH,
          "no read starts after the reply window but those that finish a frame");
    if (result) {
        check(length == e.length, "announced length");
        check(length == 0 || std::memcmp(destination.get(), e.payload.data(), length) == 0, "payload bytes");
        check(consumed == e.consumed, "a good reply is read to its end and no further");
    }
    return 0;
}
