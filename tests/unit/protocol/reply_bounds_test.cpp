// How long one failed request may hold the line, whatever the device sends:
// the reply wait and the drop of what follows it (an oversized reply's
// excess, stale input before the retry) end a fixed time after the wait
// began, and a cancel is seen between reads. On the virtual clock, with the
// channel's read time-outs (10 ms a byte asked plus 100 ms; 100 ms between bytes).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "comflash.h"
#include "protocol/frame.h"
#include "protocol/link.h"
#include "protocol/reply_reader.h"
#include "support/fake_device.h"
#include "support/virtual_clock.h"

namespace comflash {
namespace {

using ::testing::Each;
using testing::FakeDevice;
using ::testing::Le;
using testing::Reply;
using testing::VirtualClock;
using Bytes = std::vector<uint8_t>;

// A header announcing 65535 payload bytes, whole and valid.
const Bytes ENDLESS_HEADER = {0xA5, 0x02, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF};
constexpr size_t ENDLESS_PAYLOAD = 0xFFFF;

bool flag_raised(const void* flag) { return *static_cast<const bool*>(flag); }

class ReplyBounds : public ::testing::Test {
protected:
    void SetUp() override {
        VirtualClock::reset();
        device.set_default(Reply::silence);
    }

    // What the engine does with a request that failed: the reply wait, then
    // the drop of stale input before the retry. Returns when it ended.
    uint32_t fail_one_request() {
        uint8_t payload[2] = {};
        uint32_t length = 0;
        EXPECT_FALSE(protocol::read_reply(link, VirtualClock::now(), payload, sizeof payload, length));
        reply_ended_ms = VirtualClock::now();
        reply_failure = failure;
        protocol::discard_stale_input(link);
        return VirtualClock::now();
    }

    FakeDevice device;
    bool cancel = false;
    uint8_t sequence = 0;
    uint32_t failure = DOWNLOAD_FAILURE_NONE;
    uint32_t wait_started_ms = 0;
    uint32_t reply_ended_ms = 0;
    uint32_t reply_failure = DOWNLOAD_FAILURE_NONE;
    const protocol::Link link{FakeDevice::read, FakeDevice::write, FakeDevice::drain, FakeDevice::sent, flag_raised,
                              &cancel,          sequence,          failure,           wait_started_ms};
};

// Each line below kept one request for minutes before: the drop of stale
// input was bounded by 4096 bytes only, and the drop of an oversized reply by
// nothing but short reads. Now every drop ends with the first read that ends
// past the reply window (500 ms + 12 ms, the line time of the longest reply
// the reader takes), no read of an oversized reply starts after it, and no
// read asks for more than 32 bytes (420 ms).
TEST_F(ReplyBounds, ADeviceThatNeverFinishesHoldsARequestForAFixedTime) {
    const struct {
        const char* name;
        Bytes first;  // at once
        uint32_t first_delay_ms;
        uint32_t spacing_ms;  // then one byte of `rest` this often
        Bytes rest;
        uint32_t reply_failure;
        uint32_t reply_ends_ms;
        uint32_t request_ends_ms;
    } cases[] = {
        // Header at 0; payload bytes at 90, 180, ...: the first 32-byte read
        // gets four of them and ends at 420 ms; stale bytes at 450 and 540 ms.
        {"a reply that never finishes, a byte every 90 ms", ENDLESS_HEADER, 0, 90, Bytes(ENDLESS_PAYLOAD, 0x5A),
         DOWNLOAD_FAILURE_MALFORMED_REPLY, 420, 540},
        // Payload at 100 bytes a second: full 32-byte reads end at 320 and
        // 640 ms, the second past the window; then one byte of stale input.
        {"a reply that never finishes, at 100 bytes a second", ENDLESS_HEADER, 0, 10, Bytes(ENDLESS_PAYLOAD, 0x5A),
         DOWNLOAD_FAILURE_MALFORMED_REPLY, 640, 650},
        // Every byte 100 ms apart from 100 ms: sync at 100, one header byte
        // by the header read's 270 ms; stale bytes at 300 ... 600 ms.
        {"a reply trickled a byte every 100 ms",
         {},
         100,
         100,
         [] {
             Bytes all = ENDLESS_HEADER;
             all.resize(all.size() + ENDLESS_PAYLOAD, 0x5A);
             return all;
         }(),
         DOWNLOAD_FAILURE_MALFORMED_REPLY,
         270,
         600},
        // Sync at 500 ms, the rest 10 ms apart: the header is whole at 570 ms,
        // past the window, so nothing more is read for the reply; one stale byte.
        {"a reply that never finishes, begun at the deadline",
         {},
         500,
         10,
         [] {
             Bytes all = ENDLESS_HEADER;
             all.resize(all.size() + ENDLESS_PAYLOAD, 0x5A);
             return all;
         }(),
         DOWNLOAD_FAILURE_MALFORMED_REPLY,
         570,
         580},
        // Other bytes every 100 ms, never a sync byte: the hunt ends with the
        // byte at 600 ms, the first past its deadline; one stale byte after.
        {"other bytes every 100 ms", {}, 0, 100, Bytes(40000, 0x00), DOWNLOAD_FAILURE_NO_REPLY, 600, 700},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualClock::reset();
        FakeDevice line;
        line.set_default(Reply::silence);
        wait_started_ms = 0;
        line.put_line(c.first);
        line.put_line(c.rest, c.first.empty() ? c.first_delay_ms : c.spacing_ms, c.spacing_ms);
        const uint32_t ended = fail_one_request();
        EXPECT_EQ(reply_failure, c.reply_failure);
        EXPECT_EQ(reply_ended_ms, c.reply_ends_ms);
        EXPECT_EQ(ended, c.request_ends_ms);
        EXPECT_LE(ended, SYNC_DEADLINE_MS + 12 + 420 + 110);
        EXPECT_THAT(line.read_counts(), Each(Le(32u)));
    }
}

// An oversized reply that does end is still dropped whole when it is on the
// line in time, so the next reply is not taken from its middle.
TEST_F(ReplyBounds, AnOversizedReplyInTimeIsStillDroppedWhole) {
    Bytes line = ENDLESS_HEADER;
    line[5] = 0xE8;  // 1000 payload bytes
    line[6] = 0x03;
    line[7] = uint8_t(~(0x02 + 0xE8 + 0x03));
    line.resize(line.size() + 1000, 0x5A);
    device.put_line(line, 100);
    uint8_t payload[2] = {};
    uint32_t length = 0;
    EXPECT_FALSE(protocol::read_reply(link, VirtualClock::now(), payload, sizeof payload, length));
    EXPECT_EQ(failure, DOWNLOAD_FAILURE_MALFORMED_REPLY);
    EXPECT_EQ(device.pending_line_bytes(), 0u);
    EXPECT_EQ(VirtualClock::now(), 100u);
}

// A cancel raised at any moment of such a request ends it with the read
// under way: no read lasts longer than 420 ms, and the reader and the drop of
// stale input look for a cancel after every read.
bool past_cancel_time(const void* at) { return VirtualClock::now() >= *static_cast<const uint32_t*>(at); }

TEST_F(ReplyBounds, ACancelEndsARequestWithinOneShortRead) {
    for (uint32_t cancel_at : {0u, 100u, 300u, 430u, 500u, 600u}) {
        SCOPED_TRACE(::testing::Message() << "cancel at " << cancel_at << " ms");
        VirtualClock::reset();
        FakeDevice line;
        line.set_default(Reply::silence);
        line.put_line(ENDLESS_HEADER);
        line.put_line(Bytes(ENDLESS_PAYLOAD, 0x5A), 90, 90);
        wait_started_ms = 0;
        const protocol::Link cancellable{FakeDevice::read, FakeDevice::write, FakeDevice::drain, FakeDevice::sent, past_cancel_time,
                                         &cancel_at,       sequence,          failure,           wait_started_ms};
        uint8_t payload[2] = {};
        uint32_t length = 0;
        EXPECT_FALSE(protocol::read_reply(cancellable, VirtualClock::now(), payload, sizeof payload, length));
        if (VirtualClock::now() > cancel_at) {
            EXPECT_EQ(failure, DOWNLOAD_FAILURE_CANCELLED);
        }
        protocol::discard_stale_input(cancellable);
        EXPECT_LE(VirtualClock::now(), cancel_at + 420);
    }
}

}  // namespace
}  // namespace comflash
