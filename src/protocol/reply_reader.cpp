// The reply reader: hunts for a reply's sync byte within the deadline, checks
// the header and takes the payload. No resynchronisation: once a sync byte is
// taken, any fault ends the call and the next call hunts afresh. Each way of
// failing leaves its reason in `link.failure`; a cancel is noticed between
// reads. Whatever the device sends, a call ends soon after the reply window
// (REPLY_WINDOW_MS): the hunt at its deadline, a valid reply within its reads'
// time-outs, the drop of an oversized one with the window.
#include "protocol/reply_reader.h"

#include "comflash.h"
#include "platform/platform.h"
#include "protocol/frame.h"

namespace comflash::protocol {
namespace {

// How long ago the latest reply deadline began; 0 while it has yet to begin
// (the request's last byte is still on its way). Taken in 32 bits, so the
// tick counter's wrap is harmless.
uint32_t since_reply_wait(const Link& link) {
    const int32_t since = int32_t(platform_tick_ms() - link.reply_wait_started_ms);
    return since < 0 ? 0 : uint32_t(since);
}

bool cancelled(const Link& link) {
    if (!link.cancelled()) return false;
    link.failure = DOWNLOAD_FAILURE_CANCELLED;
    return true;
}

// Reads `count` bytes into `destination` in reads of at most MAX_READ_LENGTH,
// looking for a cancel between them. False at the first short read (the reason
// stays malformed) or at a cancel. At least one read, also for a count of 0.
bool read_exactly(const Link& link, uint8_t* destination, uint32_t count) {
    uint32_t got = 0;
    do {
        const uint32_t want = count - got < MAX_READ_LENGTH ? count - got : MAX_READ_LENGTH;
        uint32_t received = 0;
        link.read(destination + got, want, &received);
        if (received != want) return false;
        got += received;
        if (got < count && cancelled(link)) return false;
    } while (got < count);
    return true;
}

// An announced payload too long for us: read it off the line and drop it, so
// the next reply is not taken from its middle, until the line falls quiet or
// the reply window has closed (a device that never stops must not hold the
// request). No read starts after the window: the last ends at most one
// 32-byte read time-out (420 ms) past it.
void drop_payload(const Link& link, uint32_t length) {
    uint8_t buffer[MAX_READ_LENGTH];
    uint32_t remaining = length;
    while (remaining > 0 && since_reply_wait(link) < REPLY_WINDOW_MS) {
        const uint32_t count = remaining < MAX_READ_LENGTH ? remaining : MAX_READ_LENGTH;
        uint32_t received = 0;
        link.read(buffer, count, &received);
        if (cancelled(link) || received != count) return;
        remaining -= count;
    }
}

}  // namespace

bool read_reply(const Link& link, uint32_t request_gone_ms, uint8_t* destination, uint32_t capacity,
                uint32_t& length) {
    uint8_t buffer[RECEIVE_BUFFER_LENGTH];
    uint32_t received = 0;

    // The hunt reads the clock only after a read that brought no sync byte.
    link.reply_wait_started_ms = request_gone_ms;
    for (;;) {
        received = 0;
        link.read(buffer, 1, &received);
        if (received == 1 && buffer[0] == FRAME_SYNC) break;
        if (cancelled(link)) return false;
        if (since_reply_wait(link) > SYNC_DEADLINE_MS) {
            link.failure = DOWNLOAD_FAILURE_NO_REPLY;
            return false;
        }
    }

    // Frame bytes 1 to 7 land at buffer[0..6].
    received = 0;
    link.read(buffer, FRAME_HEADER_LENGTH - 1, &received);
    if (cancelled(link)) return false;
    link.failure = DOWNLOAD_FAILURE_MALFORMED_REPLY;  // from here on, every way out but success and a cancel
    if (received != FRAME_HEADER_LENGTH - 1) return false;
    if (frame_header_check(buffer) != buffer[6]) return false;
    length = uint32_t(buffer[4]) | uint32_t(buffer[5]) << 8;

    const uint32_t limit = capacity < RECEIVE_BUFFER_LENGTH ? capacity : RECEIVE_BUFFER_LENGTH;
    if (length > limit) {
        drop_payload(link, length);
        return false;
    }
    if (!read_exactly(link, buffer, length)) return false;
    for (uint32_t i = 0; i < length; ++i) destination[i] = buffer[i];
    link.failure = DOWNLOAD_FAILURE_NONE;
    return true;
}

// The retry reuses the failed request's sequence number, so the failed
// request's own reply, or a late one, read by the retry would pass for its
// answer, and from then on every request would read its predecessor's reply.
// So before a retry: wait until the failed request has left the host (a
// request that failed before its queue emptied may still be in the driver),
// then drop input until a read time-out passes in silence after the
// failed request's reply deadline. Every reply that keeps its deadline is
// dropped here; after a silent device's 500 ms this costs one more read
// time-out (110 ms), after a quick refusal the rest of the deadline. A line
// that never falls quiet is left as it is once the reply window has closed:
// the retry's hunt skips what is not a reply.
void discard_stale_input(const Link& link) {
    if (link.drain != nullptr) link.drain();
    uint8_t byte = 0;
    for (;;) {
        uint32_t received = 0;
        link.read(&byte, 1, &received);
        if (link.cancelled()) return;  // nothing more will be sent
        const uint32_t waited = since_reply_wait(link);
        if (received == 0 ? waited >= SYNC_DEADLINE_MS : waited >= REPLY_WINDOW_MS) return;
    }
}

}  // namespace comflash::protocol
