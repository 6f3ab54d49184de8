// The protocol on its own: the reply reader and the transfer commands over a
// link made of the test's own fields and the scripted device, with no engine.
// What the protocol reports must land in the caller's fields the link refers to.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "comflash.h"
#include "protocol/frame.h"
#include "protocol/link.h"
#include "protocol/reply_reader.h"
#include "protocol/transfer_commands.h"
#include "support/fake_device.h"
#include "support/virtual_clock.h"

namespace comflash {
namespace {

using ::testing::ElementsAre;
using testing::FakeDevice;
using testing::Reply;
using testing::VirtualClock;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t UNSET = 0xBADu;

Bytes ack_of(uint8_t sequence) { return {0xA5, 0x02, 0x00, 0x00, 0x00, 0x02, 0x00, 0xFB, 0x05, sequence}; }

bool flag_raised(const void* flag) { return *static_cast<const bool*>(flag); }

class ProtocolLink : public ::testing::Test {
protected:
    void SetUp() override { VirtualClock::reset(); }

    FakeDevice device;
    bool cancel = false;
    uint8_t sequence = 0;
    uint32_t failure = UNSET;
    uint32_t wait_started_ms = UNSET;
    const protocol::Link link{FakeDevice::read, FakeDevice::write, FakeDevice::drain, FakeDevice::sent, flag_raised,
                              &cancel,          sequence,          failure,           wait_started_ms};
};

// Every kind of reply, through both commands: the verdict, the reason left in
// the caller's `failure`, the caller's sequence number stepped once, and the
// start of the reply wait recorded whenever a reply was waited for.
TEST_F(ProtocolLink, EachReplyLeavesItsVerdictAndReasonInTheCallersFields) {
    const struct {
        Reply reply;
        uint32_t reason;
    } cases[] = {
        {Reply::ack, DOWNLOAD_FAILURE_NONE},
        {Reply::noise_before_sync, DOWNLOAD_FAILURE_NONE},  // stale bytes ahead of the acknowledgement
        {Reply::wrong_code, DOWNLOAD_FAILURE_REFUSED},
        // A reply to one of the eight requests before this one came late; any other number refuses.
        {Reply::wrong_sequence, DOWNLOAD_FAILURE_STALE_REPLY},
        {Reply::late_refusal, DOWNLOAD_FAILURE_STALE_REPLY},
        {Reply::eighth_back, DOWNLOAD_FAILURE_STALE_REPLY},
        {Reply::ninth_back, DOWNLOAD_FAILURE_REFUSED},
        {Reply::next_sequence, DOWNLOAD_FAILURE_REFUSED},
        {Reply::extra_payload_byte, DOWNLOAD_FAILURE_MALFORMED_REPLY},
        {Reply::one_byte_payload, DOWNLOAD_FAILURE_MALFORMED_REPLY},
        {Reply::bad_header_check, DOWNLOAD_FAILURE_MALFORMED_REPLY},
        {Reply::short_payload, DOWNLOAD_FAILURE_MALFORMED_REPLY},
        {Reply::oversized_payload, DOWNLOAD_FAILURE_MALFORMED_REPLY},
        {Reply::silence, DOWNLOAD_FAILURE_NO_REPLY},
        {Reply::write_failure, DOWNLOAD_FAILURE_WRITE_FAILED},
        {Reply::block_write_failure, DOWNLOAD_FAILURE_WRITE_FAILED},
    };
    const Bytes block = {0x01, 0x02, 0x03};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "reply kind " << int(c.reply));
        const bool acknowledged = c.reason == DOWNLOAD_FAILURE_NONE;
        const bool waits = c.reason != DOWNLOAD_FAILURE_WRITE_FAILED;
        {
            VirtualClock::reset(5000);
            FakeDevice fresh;
            fresh.push(c.reply);
            sequence = 200;
            failure = UNSET;
            wait_started_ms = UNSET;
            uint32_t checksum = 10;
            uint32_t offset = 0;
            EXPECT_EQ(protocol::send_data_block(link, checksum, offset, block.data(), 3, 3), acknowledged);
            EXPECT_EQ(failure, c.reason);
            EXPECT_EQ(sequence, 201);
            EXPECT_EQ(checksum, 16u);
            EXPECT_EQ(offset, acknowledged ? 3u : 0u);
            // The deadline starts once the request's 23 bytes are on the line: 2 ms.
            EXPECT_EQ(wait_started_ms, waits ? 5002u : UNSET);
        }
        if (c.reply == Reply::block_write_failure) continue;  // a program request is one write
        {
            VirtualClock::reset(9000);
            FakeDevice fresh;
            fresh.push(c.reply);
            sequence = 255;
            failure = UNSET;
            wait_started_ms = UNSET;
            EXPECT_EQ(protocol::send_program(link, 0x03000000, 0, 0xFFFFFFF9, 3, 0x08000000), acknowledged);
            EXPECT_EQ(failure, c.reason);
            EXPECT_EQ(sequence, 0);
            EXPECT_EQ(wait_started_ms, waits ? 9003u : UNSET);  // 30 bytes: 3 ms
        }
    }
}

// The reader alone: a frame behind stale bytes is taken, a damaged one ends
// the call without hunting on, and a silent line ends it past the deadline.
TEST_F(ProtocolLink, ReplyReaderTakesFramesBehindStaleBytesAndGivesUpOnSilence) {
    VirtualClock::reset(7000);
    device.set_default(Reply::silence);
    device.put_line({0x00, 0x13, 0x5A, 0x05});
    device.put_line(ack_of(3));
    uint8_t payload[2] = {};
    uint32_t length = 0;
    ASSERT_TRUE(protocol::read_reply(link, VirtualClock::now(), payload, sizeof payload, length));
    EXPECT_EQ(length, 2u);
    EXPECT_THAT(payload, ElementsAre(0x05, 0x03));
    EXPECT_EQ(failure, DOWNLOAD_FAILURE_NONE);
    EXPECT_EQ(wait_started_ms, 7000u);

    Bytes damaged = ack_of(4);
    damaged[7] = uint8_t(damaged[7] + 1);
    device.put_line(damaged);
    device.put_line(ack_of(5), 50);
    EXPECT_FALSE(protocol::read_reply(link, VirtualClock::now(), payload, sizeof payload, length));
    EXPECT_EQ(failure, DOWNLOAD_FAILURE_MALFORMED_REPLY);
    ASSERT_TRUE(protocol::read_reply(link, VirtualClock::now(), payload, sizeof payload, length));
    EXPECT_THAT(payload, ElementsAre(0x05, 0x05));

    const uint32_t start = VirtualClock::now();
    EXPECT_FALSE(protocol::read_reply(link, VirtualClock::now(), payload, sizeof payload, length));
    EXPECT_EQ(failure, DOWNLOAD_FAILURE_NO_REPLY);
    EXPECT_EQ(wait_started_ms, start);
    EXPECT_EQ(VirtualClock::now() - start, 550u);  // the first 110 ms read that ends past 500 ms
}

// The reply deadline counts from the request's last byte on the line: the
// later of the write's start plus the request's own line time (a full
// block's 1508 bytes: 131 ms; a program request's 30: 3 ms) and the moment
// the driver's queue is empty. A reply 440 ms after that is taken; one 700 ms
// after it is not, and the hunt gives up with the first 110 ms read that ends
// more than 500 ms after it. Times from the write's start.
TEST_F(ProtocolLink, TheReplyDeadlineCountsFromTheRequestsLastByte) {
    const Bytes block(MAX_BLOCK_LENGTH, 0x5A);
    const struct {
        const char* name;
        bool program;
        uint32_t queue_ms;  // how long the driver's queue takes to empty
        uint32_t reply_ms;  // when the reply arrives
        uint32_t gone_ms;   // the deadline's start
        uint32_t ends_ms;   // a missed reply: when the hunt gave up
    } cases[] = {
        {"a block, reply 440 ms after its line time", false, 0, 131 + 440, 131, 0},
        {"a block, reply 700 ms after its line time", false, 0, 131 + 700, 131, 660},
        {"a block whose queue empties after its line time, reply 440 ms later", false, 200, 200 + 440, 200, 0},
        {"a block whose queue empties after its line time, reply 700 ms later", false, 200, 200 + 700, 200, 750},
        {"a program request, reply 440 ms after its line time", true, 0, 3 + 440, 3, 0},
        {"a program request, reply 700 ms after its line time", true, 0, 3 + 700, 3, 550},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualClock::reset();
        FakeDevice line;
        line.set_default(Reply::silence);
        line.queue_empties_after(c.queue_ms);
        line.put_line(ack_of(sequence), c.reply_ms);
        const bool in_time = c.ends_ms == 0;
        uint32_t checksum = 0;
        uint32_t offset = 0;
        const bool acknowledged =
            c.program ? protocol::send_program(link, 0x03000000, 0, 0, 0, 0x08000000)
                      : protocol::send_data_block(link, checksum, offset, block.data(), MAX_BLOCK_LENGTH, 3000);
        EXPECT_EQ(acknowledged, in_time);
        EXPECT_EQ(failure, in_time ? DOWNLOAD_FAILURE_NONE : DOWNLOAD_FAILURE_NO_REPLY);
        EXPECT_EQ(wait_started_ms, c.gone_ms);
        EXPECT_THAT(line.sents(), ElementsAre(0u));
        if (!in_time) {
            EXPECT_EQ(VirtualClock::now(), c.ends_ms);
            EXPECT_EQ(line.pending_line_bytes(), 10u);  // the late reply is still on the line
        }
    }
}

// A request whose driver queue never empties (a far end that stopped reading)
// fails as unwritten once the port gives up on the line, or as cancelled when
// a cancel ended the port's wait, without a reply wait either way.
TEST_F(ProtocolLink, ARequestThatNeverLeavesTheDriverFailsWithoutAReplyWait) {
    for (const bool cancel_during_wait : {false, true}) {
        for (const bool program : {false, true}) {
            SCOPED_TRACE(::testing::Message() << (program ? "program" : "data block")
                                              << (cancel_during_wait ? ", cancelled while waiting" : ""));
            VirtualClock::reset();
            FakeDevice line;
            line.stall_sent(1, 1000);
            if (cancel_during_wait) line.on_sent([this] { cancel = true; });
            cancel = false;
            wait_started_ms = UNSET;
            const uint8_t byte = 1;
            uint32_t checksum = 0;
            uint32_t offset = 0;
            EXPECT_FALSE(program ? protocol::send_program(link, 0x03000000, 0, 0, 0, 0x08000000)
                                 : protocol::send_data_block(link, checksum, offset, &byte, 1, 1));
            EXPECT_EQ(failure, cancel_during_wait ? DOWNLOAD_FAILURE_CANCELLED : DOWNLOAD_FAILURE_WRITE_FAILED);
            EXPECT_EQ(wait_started_ms, UNSET);
            EXPECT_TRUE(line.read_counts().empty());
            EXPECT_EQ(line.frames().size(), 1u);
            EXPECT_EQ(VirtualClock::now(), 1000u);
        }
    }
}

TEST_F(ProtocolLink, CancelStopsARequestBeforeItIsBuiltAndAWaitWithinOneRead) {
    cancel = true;
    const uint8_t byte = 1;
    uint32_t checksum = 0;
    uint32_t offset = 0;
    EXPECT_FALSE(protocol::send_data_block(link, checksum, offset, &byte, 1, 1));
    EXPECT_EQ(failure, DOWNLOAD_FAILURE_CANCELLED);
    EXPECT_FALSE(protocol::send_program(link, 0x03000000, 0, 0, 0, 0x08000000));
    EXPECT_EQ(sequence, 0);
    EXPECT_EQ(checksum, 0u);
    EXPECT_TRUE(device.frames().empty());

    // Raised while the reader waits on a silent line, or while stale input is dropped.
    cancel = false;
    device.set_default(Reply::silence);
    device.on_read([this] { cancel = true; });
    uint8_t payload[2] = {};
    uint32_t length = 0;
    EXPECT_FALSE(protocol::read_reply(link, VirtualClock::now(), payload, sizeof payload, length));
    EXPECT_EQ(failure, DOWNLOAD_FAILURE_CANCELLED);
    EXPECT_EQ(device.read_counts().size(), 1u);
    protocol::discard_stale_input(link);
    EXPECT_EQ(device.read_counts().size(), 2u);
}

// The reply deadline of the failed request started at 0: a reply at 300 ms is
// dropped, and the first silent read that ends at or after 500 ms ends the
// wait (reads of 110 ms: 300 to 410, 410 to 520). A later reply stays on the line.
TEST_F(ProtocolLink, StaleInputIsDroppedUntilTheDeadlineHasPassedInSilence) {
    wait_started_ms = 0;
    device.put_line(ack_of(7), 300);
    device.put_line(ack_of(8), 2000);
    protocol::discard_stale_input(link);
    EXPECT_THAT(device.drains(), ElementsAre(0u));  // before anything is read
    EXPECT_EQ(VirtualClock::now(), 520u);
    EXPECT_EQ(device.pending_line_bytes(), 10u);
}

// A byte a millisecond from 0: the byte at 512 ms, the first past the reply
// window, is the last one dropped.
TEST_F(ProtocolLink, StaleInputDroppingGivesUpOnALineThatNeverFallsQuiet) {
    wait_started_ms = 0;
    device.put_line(Bytes(2000, 0x00), 0, 1);
    protocol::discard_stale_input(link);
    EXPECT_EQ(VirtualClock::now(), REPLY_WINDOW_MS);
    EXPECT_EQ(device.pending_line_bytes(), 2000u - 513);
}

}  // namespace
}  // namespace comflash
