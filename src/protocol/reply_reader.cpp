// The reply reader: hunts for a reply's sync byte within the deadline, checks
// the header and takes the payload. No resynchronisation: once a sync byte is
// taken, any fault ends the call and the next call hunts afresh. Each way of
// failing leaves its reason in `link.failure`; a cancel is noticed between reads.
#include "protocol/reply_reader.h"

#include "comflash.h"
#include "platform/platform.h"
#include "protocol/frame.h"

namespace comflash::protocol {

bool read_reply(const Link& link, uint8_t* destination, uint32_t capacity, uint32_t& length) {
    uint8_t buffer[RECEIVE_BUFFER_LENGTH];
    uint32_t received = 0;

    // The clock is read only after a read that brought no sync byte, and the
    // difference is taken in 32 bits, so the tick counter's wrap is harmless.
    const uint32_t start = platform_tick_ms();
    link.reply_wait_started_ms = start;
    for (;;) {
        received = 0;
        link.read(buffer, 1, &received);
        if (received == 1 && buffer[0] == FRAME_SYNC) break;
        if (link.cancelled()) {
            link.failure = DOWNLOAD_FAILURE_CANCELLED;
            return false;
        }
        if (uint32_t(platform_tick_ms() - start) > SYNC_DEADLINE_MS) {
            link.failure = DOWNLOAD_FAILURE_NO_REPLY;
            return false;
        }
    }

    // Frame bytes 1 to 7 land at buffer[0..6].
    received = 0;
    link.read(buffer, FRAME_HEADER_LENGTH - 1, &received);
    link.failure = DOWNLOAD_FAILURE_MALFORMED_REPLY;  // from here on, every way out but success
    if (received != FRAME_HEADER_LENGTH - 1) return false;
    if (frame_header_check(buffer) != buffer[6]) return false;
    length = uint32_t(buffer[4]) | uint32_t(buffer[5]) << 8;

    const uint32_t limit = capacity < RECEIVE_BUFFER_LENGTH ? capacity : RECEIVE_BUFFER_LENGTH;
    if (length > limit) {
        // Too long for us: read it off the line and drop it, so the next reply
        // is not taken from its middle. Each read is bounded by the channel's
        // time-outs, and a short one means the line has gone quiet.
        uint32_t remaining = length;
        while (remaining > 0) {
            const uint32_t count = remaining < RECEIVE_BUFFER_LENGTH ? remaining : RECEIVE_BUFFER_LENGTH;
            received = 0;
            link.read(buffer, count, &received);
            if (received != count) break;
            remaining -= count;
            if (link.cancelled()) {
                link.failure = DOWNLOAD_FAILURE_CANCELLED;
                break;
            }
        }
        return false;
    }

    received = 0;
    link.read(buffer, length, &received);
    if (received != length) return false;
    for (uint32_t i = 0; i < length; ++i) destination[i] = buffer[i];
    link.failure = DOWNLOAD_FAILURE_NONE;
    return true;
}

// The retry reuses the failed request's sequence number, so the failed
// request's own reply, or a late one, read by the retry would pass for its
// answer, and from then on every request would read its predecessor's reply.
// So before a retry: wait until the failed request has left the host (the
// write returns long before a 1508-byte block has gone: 131 ms at 115200
// baud), then drop input until a read time-out passes in silence after the
// failed request's reply deadline. Every reply that keeps its deadline is
// dropped here; after a silent device's 500 ms this costs one more read
// time-out (110 ms), after a quick refusal the rest of the deadline.
void discard_stale_input(const Link& link) {
    if (link.drain != nullptr) link.drain();
    uint8_t byte = 0;
    for (uint32_t dropped = 0; dropped < STALE_INPUT_LIMIT;) {
        uint32_t received = 0;
        link.read(&byte, 1, &received);
        if (link.cancelled()) return;  // nothing more will be sent
        if (received != 0) {
            ++dropped;
        } else if (uint32_t(platform_tick_ms() - link.reply_wait_started_ms) >= SYNC_DEADLINE_MS) {
            return;
        }
    }
}

}  // namespace comflash::protocol
