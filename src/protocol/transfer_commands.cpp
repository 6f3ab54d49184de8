// The two transfer commands. Each request steps the sequence number before
// anything is written, and counts only when the device echoes that number in
// an acknowledgement. A request that fails leaves its reason in
// `link.failure`; none is sent once a cancel has been asked for.
#include "protocol/transfer_commands.h"

#include "comflash.h"
#include "platform/platform.h"
#include "protocol/frame.h"
#include "protocol/reply_reader.h"

namespace comflash::protocol {
namespace {

// How many requests before this one a reply's number may name and still be
// told apart as a late reply rather than a refusal.
constexpr uint8_t LATE_REPLY_REQUESTS = 8;

// DOWNLOAD_FAILURE_NONE when `reply` acknowledges the request numbered
// `request_sequence`. A payload of another length is no acknowledgement at
// all (malformed); one of the right length that says otherwise refuses, or,
// when it carries the number of one of the requests just before this one,
// is a reply that came after its deadline. Either way the request failed.
uint32_t acknowledgement_failure(const uint8_t* reply, uint32_t reply_length, uint8_t request_sequence) {
    if (reply_length != ACK_PAYLOAD_LENGTH) return DOWNLOAD_FAILURE_MALFORMED_REPLY;
    if (reply[0] == REPLY_ACK && reply[1] == request_sequence) return DOWNLOAD_FAILURE_NONE;
    const uint8_t requests_back = uint8_t(request_sequence - reply[1]);
    if (requests_back >= 1 && requests_back <= LATE_REPLY_REQUESTS) return DOWNLOAD_FAILURE_STALE_REPLY;
    return DOWNLOAD_FAILURE_REFUSED;
}

// When the request whose writes began at `write_started_ms` and carried
// `request_length` bytes has gone out, into `request_gone_ms`: the latest of
// the moment the driver's output queue is empty and the write's start plus the
// request's own line time. A write returns once the driver holds the bytes,
// while most of a data block is still to go; a line that does not report its
// queue (a pseudo-terminal) says empty at once, and the line time alone
// counts. False, with the reason in `link.failure`, when the queue did not
// empty: the line stalled, the port is lost, or a cancel came.
bool wait_request_gone(const Link& link, uint32_t write_started_ms, uint32_t request_length,
                       uint32_t& request_gone_ms) {
    if (link.sent != nullptr && !link.sent()) {
        link.failure = link.cancelled() ? DOWNLOAD_FAILURE_CANCELLED : DOWNLOAD_FAILURE_WRITE_FAILED;
        return false;
    }
    const uint32_t queue_empty_ms = platform_tick_ms();
    const uint32_t line_done_ms = write_started_ms + line_time_ms(request_length);
    request_gone_ms = int32_t(line_done_ms - queue_empty_ms) > 0 ? line_done_ms : queue_empty_ms;
    return true;
}

// Reads the reply to the request numbered `request_sequence`, whose last byte
// went out at `request_gone_ms`: true when it acknowledges, otherwise false
// with the reason in `link.failure`.
bool read_acknowledgement(const Link& link, uint32_t request_gone_ms, uint8_t request_sequence) {
    uint8_t reply[ACK_PAYLOAD_LENGTH];
    uint32_t reply_length = 0;
    if (!read_reply(link, request_gone_ms, reply, sizeof reply, reply_length)) return false;
    link.failure = acknowledgement_failure(reply, reply_length, request_sequence);
    return link.failure == DOWNLOAD_FAILURE_NONE;
}

// The number the request being built carries; the next one carries the one after it.
uint8_t take_sequence(const Link& link) {
    const uint8_t request_sequence = link.sequence;
    link.sequence = uint8_t(request_sequence + 1);
    return request_sequence;
}

bool fail(const Link& link, uint32_t reason) {
    link.failure = reason;
    return false;
}

}  // namespace

bool send_data_block(const Link& link, uint32_t& checksum, uint32_t& offset, const uint8_t* block,
                     uint32_t block_length, uint32_t segment_length) {
    if (link.cancelled()) return fail(link, DOWNLOAD_FAILURE_CANCELLED);
    // The payload length field is 16 bits: a longer block cannot be framed.
    if (block_length > FRAME_MAX_PAYLOAD - DATA_BLOCK_PAYLOAD_OVERHEAD)
        return fail(link, DOWNLOAD_FAILURE_WRITE_FAILED);

    uint8_t request[DATA_BLOCK_PREFIX_LENGTH];
    put_request_header(request, uint16_t(block_length + DATA_BLOCK_PAYLOAD_OVERHEAD));
    request[8] = CMD_DATA_BLOCK;
    const uint8_t request_sequence = take_sequence(link);
    request[9] = request_sequence;
    put_le32(request + 10, segment_length);
    put_le16(request + 14, uint16_t(block_length));
    put_le32(request + 16, STAGING_BASE + offset);

    // Summed in a local: through the reference, every byte of `block` might
    // alias `checksum`, and the loop could neither keep it in a register nor vectorise.
    uint32_t sum = checksum;
    for (uint32_t i = 0; i < block_length; ++i) sum += block[i];
    checksum = sum;

    // Header and block go out in two writes: the block is never copied next to its header.
    const uint32_t write_started_ms = platform_tick_ms();
    if (link.write(request, DATA_BLOCK_PREFIX_LENGTH) == 0 || link.write(block, block_length) == 0) {
        return fail(link, DOWNLOAD_FAILURE_WRITE_FAILED);
    }
    uint32_t request_gone_ms = 0;
    if (!wait_request_gone(link, write_started_ms, DATA_BLOCK_PREFIX_LENGTH + block_length, request_gone_ms) ||
        !read_acknowledgement(link, request_gone_ms, request_sequence)) {
        return false;
    }
    offset += block_length;
    return true;
}

bool send_program(const Link& link, uint32_t target_address, uint8_t flags, uint32_t checksum, uint32_t length,
                  uint32_t trailing_address) {
    if (link.cancelled()) return fail(link, DOWNLOAD_FAILURE_CANCELLED);
    uint8_t request[PROGRAM_REQUEST_LENGTH];
    put_request_header(request, PROGRAM_PAYLOAD_LENGTH);
    request[8] = uint8_t(CMD_PROGRAM | flags);
    const uint8_t request_sequence = take_sequence(link);
    request[9] = request_sequence;
    put_le32(request + 10, target_address);
    put_le32(request + 14, length);
    put_le32(request + 18, STAGING_BASE);
    put_le32(request + 22, checksum);
    put_le32(request + 26, trailing_address);

    const uint32_t write_started_ms = platform_tick_ms();
    if (link.write(request, PROGRAM_REQUEST_LENGTH) == 0) return fail(link, DOWNLOAD_FAILURE_WRITE_FAILED);
    uint32_t request_gone_ms = 0;
    return wait_request_gone(link, write_started_ms, PROGRAM_REQUEST_LENGTH, request_gone_ms) &&
           read_acknowledgement(link, request_gone_ms, request_sequence);
}

}  // namespace comflash::protocol
