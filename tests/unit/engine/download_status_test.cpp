// The download's status figures and its cancel, on the virtual clock: the
// figures are read while the engine waits (at every read of the line and
// every pause), as another thread would read them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "comflash.h"
#include "engine/download_engine.h"
#include "support/fake_device.h"
#include "support/test_image.h"
#include "support/virtual_clock.h"

namespace comflash {
namespace {

using ::testing::ElementsAre;
using testing::FakeDevice;
using testing::Reply;
using testing::TestImageContents;
using testing::VirtualClock;
using Bytes = std::vector<uint8_t>;

// The engine under test, for the close function, which takes no context.
DownloadEngine* closing_engine = nullptr;
std::vector<DownloadStatus> status_at_close;

void record_close() {
    DownloadStatus status{};
    closing_engine->read_status(status);
    status_at_close.push_back(status);
}

DownloadStatus status_of(const DownloadEngine& engine) {
    DownloadStatus status{};
    engine.read_status(status);
    return status;
}

// What a reader sees while the engine waits, with the number of requests the
// device has received by then.
struct Sighting {
    size_t requests;
    uint32_t segment;
    uint32_t attempt;
    uint32_t bytes_done;
    uint32_t segments_programmed;
    uint32_t failed_attempts;
    uint32_t last_failure;

    bool operator==(const Sighting& other) const {
        return std::tie(requests, segment, attempt, bytes_done, segments_programmed, failed_attempts, last_failure) ==
               std::tie(other.requests, other.segment, other.attempt, other.bytes_done, other.segments_programmed,
                        other.failed_attempts, other.last_failure);
    }
};

std::ostream& operator<<(std::ostream& out, const Sighting& s) {
    return out << "{requests " << s.requests << ", segment " << s.segment << ", attempt " << s.attempt << ", done "
               << s.bytes_done << ", programmed " << s.segments_programmed << ", failed " << s.failed_attempts
               << ", last " << s.last_failure << "}";
}

class Status : public ::testing::Test {
protected:
    void SetUp() override {
        VirtualClock::reset();
        device.attach(engine);
        closing_engine = &engine;
        status_at_close.clear();
        engine.close_fn = record_close;
    }
    void TearDown() override { closing_engine = nullptr; }

    // Entries 0, 1, 2 of these lengths; entry 2 goes first.
    static Bytes image_of(uint32_t length0, uint32_t length1, uint32_t length2) {
        TestImageContents contents;
        contents.segments = {testing::pattern_bytes(length0, 1), testing::pattern_bytes(length1, 2),
                             testing::pattern_bytes(length2, 3)};
        return testing::make_test_image(contents);
    }

    uint32_t run(const Bytes& image) { return engine.run(image.data(), uint32_t(image.size())); }

    // Every change of the figures seen at a read or a pause, in order.
    void watch() {
        auto look = [this] {
            const DownloadStatus s = status_of(engine);
            EXPECT_EQ(s.state, DOWNLOAD_STATE_RUNNING);
            const Sighting sighting{device.frames().size(), s.segment,         s.attempt,     s.bytes_done,
                                    s.segments_programmed,  s.failed_attempts, s.last_failure};
            if (sightings.empty() || !(sightings.back() == sighting)) sightings.push_back(sighting);
        };
        device.on_read(look);
        VirtualClock::on_sleep([look](uint32_t) { look(); });
    }

    DownloadEngine engine;
    FakeDevice device;
    std::vector<Sighting> sightings;
};

TEST_F(Status, BeforeAnyDownloadNothingIsShown) {
    const DownloadStatus s = status_of(engine);
    EXPECT_EQ(s.state, DOWNLOAD_STATE_NONE);
    EXPECT_EQ(s.segment, DOWNLOAD_SEGMENT_NONE);
    EXPECT_EQ(s.bytes_total, 0u);
    EXPECT_EQ(s.attempt, 0u);
    EXPECT_FALSE(engine.request_cancel());  // nothing runs
}

// Entry 2 (3000 bytes: blocks 1488, 1488, 24) has its second block refused
// once; entry 1 has one block of 100; entry 0 is empty (a program command
// alone). Each row is seen while the engine waits for the reply to the last
// request counted, so a block counts only from its acknowledgement on.
TEST_F(Status, FiguresFollowEveryAcknowledgementAndGoBackWhenAnAttemptRestarts) {
    device.script({Reply::ack, Reply::wrong_code});
    watch();
    ASSERT_EQ(run(image_of(0, 100, 3000)), RESULT_OK);

    const uint32_t refused = DOWNLOAD_FAILURE_REFUSED;
    EXPECT_THAT(sightings, ElementsAre(Sighting{1, 2, 1, 0, 0, 0, 0},           // block 0
                                       Sighting{2, 2, 1, 1488, 0, 0, 0},        // block 1, refused
                                       Sighting{2, 2, 1, 1488, 0, 1, refused},  // stale input dropped
                                       Sighting{3, 2, 2, 0, 0, 1, refused},     // again from byte 0
                                       Sighting{4, 2, 2, 1488, 0, 1, refused}, Sighting{5, 2, 2, 2976, 0, 1, refused},
                                       Sighting{6, 2, 2, 3000, 0, 1, refused},  // its program command
                                       Sighting{6, 2, 2, 3000, 1, 1, refused},  // the pause
                                       Sighting{7, 1, 1, 3000, 1, 1, refused}, Sighting{8, 1, 1, 3100, 1, 1, refused},
                                       Sighting{8, 1, 1, 3100, 2, 1, refused}, Sighting{9, 0, 1, 3100, 2, 1, refused},
                                       Sighting{9, 0, 1, 3100, 3, 1, refused}));

    const DownloadStatus end = status_of(engine);
    EXPECT_EQ(end.state, DOWNLOAD_STATE_ENDED);
    EXPECT_EQ(end.result, RESULT_OK);
    EXPECT_EQ(end.segment, DOWNLOAD_SEGMENT_NONE);
    EXPECT_EQ(end.segments_programmed, 3u);
    EXPECT_EQ(end.bytes_done, 3100u);
    EXPECT_EQ(end.bytes_total, 3100u);
    EXPECT_EQ(end.failed_attempts, 1u);
    EXPECT_EQ(end.last_failure, refused);
    // The line was closed once, before the end could be read.
    ASSERT_EQ(status_at_close.size(), 1u);
    EXPECT_EQ(status_at_close[0].state, DOWNLOAD_STATE_RUNNING);

    // The next run starts from nothing again.
    VirtualClock::reset();
    FakeDevice fresh;
    fresh.attach(engine);
    ASSERT_EQ(run(image_of(0, 0, 10)), RESULT_OK);
    const DownloadStatus again = status_of(engine);
    EXPECT_EQ(again.failed_attempts, 0u);
    EXPECT_EQ(again.last_failure, DOWNLOAD_FAILURE_NONE);
    EXPECT_EQ(again.bytes_total, 10u);
    EXPECT_EQ(again.bytes_done, 10u);
}

TEST_F(Status, EachWayOfFailingHasItsReason) {
    const struct {
        Reply fault;
        uint32_t reason;
        bool data_blocks_only;  // a program command is one write: it has no second one to fail
    } cases[] = {
        {Reply::silence, DOWNLOAD_FAILURE_NO_REPLY, false},
        {Reply::bad_header_check, DOWNLOAD_FAILURE_MALFORMED_REPLY, false},
        {Reply::short_payload, DOWNLOAD_FAILURE_MALFORMED_REPLY, false},
        {Reply::oversized_payload, DOWNLOAD_FAILURE_MALFORMED_REPLY, false},
        {Reply::extra_payload_byte, DOWNLOAD_FAILURE_MALFORMED_REPLY, false},
        {Reply::one_byte_payload, DOWNLOAD_FAILURE_MALFORMED_REPLY, false},
        {Reply::wrong_code, DOWNLOAD_FAILURE_REFUSED, false},
        {Reply::wrong_sequence, DOWNLOAD_FAILURE_STALE_REPLY, false},
        {Reply::next_sequence, DOWNLOAD_FAILURE_REFUSED, false},
        {Reply::write_failure, DOWNLOAD_FAILURE_WRITE_FAILED, false},
        {Reply::block_write_failure, DOWNLOAD_FAILURE_WRITE_FAILED, true},
    };
    const Bytes image = image_of(10, 10, 2000);
    for (const auto& c : cases) {
        for (size_t request : {0, 2}) {  // entry 2's first block, its program command
            if (request == 2 && c.data_blocks_only) continue;
            SCOPED_TRACE(::testing::Message() << "fault " << int(c.fault) << " at request " << request);
            VirtualClock::reset();
            FakeDevice fresh;
            fresh.attach(engine);
            fresh.push(Reply::ack, request);
            fresh.push(c.fault);
            ASSERT_EQ(run(image), RESULT_OK);
            const DownloadStatus s = status_of(engine);
            EXPECT_EQ(s.failed_attempts, 1u);
            EXPECT_EQ(s.last_failure, c.reason);
            EXPECT_EQ(s.bytes_done, s.bytes_total);
        }
        // Ten in a row end the download; the figures stay at the failing segment.
        SCOPED_TRACE(::testing::Message() << "fault " << int(c.fault) << " ten times");
        VirtualClock::reset();
        FakeDevice failing;
        failing.attach(engine);
        failing.set_default(c.fault);
        ASSERT_EQ(run(image), RESULT_DOWNLOAD_FAILED);
        const DownloadStatus s = status_of(engine);
        EXPECT_EQ(s.state, DOWNLOAD_STATE_ENDED);
        EXPECT_EQ(s.result, RESULT_DOWNLOAD_FAILED);
        EXPECT_EQ(s.segment, 2u);
        EXPECT_EQ(s.attempt, 10u);
        EXPECT_EQ(s.failed_attempts, 10u);
        EXPECT_EQ(s.last_failure, c.reason);
        EXPECT_EQ(s.segments_programmed, 0u);
        EXPECT_EQ(s.bytes_done, 0u);
        EXPECT_EQ(s.bytes_total, 2020u);
    }
}

// A silent device on entry 2's second block: a cancel 200 ms into the wait
// for its reply is noticed at the end of the read under way.
TEST_F(Status, CancelDuringAReplyWaitEndsTheDownloadWithinOneRead) {
    device.script({Reply::ack, Reply::silence});
    uint32_t cancelled_at = 0;
    device.on_read([&] {
        if (cancelled_at == 0 && device.frames().size() == 2 && VirtualClock::now() >= device.frames()[1].at_ms + 200) {
            cancelled_at = VirtualClock::now();
            EXPECT_TRUE(engine.request_cancel());
            EXPECT_TRUE(engine.request_cancel());  // asked again: still running
        }
    });
    ASSERT_EQ(run(image_of(10, 10, 3000)), RESULT_DOWNLOAD_FAILED);
    ASSERT_NE(cancelled_at, 0u);
    EXPECT_LE(VirtualClock::now() - cancelled_at, 110u);  // one read of one byte at most
    EXPECT_EQ(device.frames().size(), 2u);                // nothing after the cancel
    EXPECT_TRUE(device.drains().empty());                 // nor a wait for stale input
    EXPECT_TRUE(VirtualClock::sleeps().empty());

    const DownloadStatus s = status_of(engine);
    EXPECT_EQ(s.state, DOWNLOAD_STATE_ENDED);
    EXPECT_EQ(s.result, RESULT_DOWNLOAD_FAILED);
    EXPECT_EQ(s.last_failure, DOWNLOAD_FAILURE_CANCELLED);
    EXPECT_EQ(s.failed_attempts, 1u);
    EXPECT_EQ(s.segment, 2u);
    EXPECT_EQ(s.attempt, 1u);
    EXPECT_EQ(s.bytes_done, 1488u);
    EXPECT_EQ(status_at_close.size(), 1u);
    EXPECT_FALSE(engine.request_cancel());  // ended: nothing to cancel
}

// A cancel during the pause after segment k: the engine still asks for the
// whole pause (the real one ends early) and sends nothing after it, even
// after the last segment.
TEST_F(Status, CancelDuringAPauseSendsNothingMore) {
    const Bytes image = image_of(100, 100, 100);
    for (size_t pause = 1; pause <= 3; ++pause) {
        SCOPED_TRACE(::testing::Message() << "pause " << pause);
        VirtualClock::reset();
        FakeDevice fresh;
        fresh.attach(engine);
        size_t requests_before_cancel = 0;
        VirtualClock::on_sleep([&](uint32_t) {
            if (VirtualClock::sleeps().size() == pause) {
                requests_before_cancel = fresh.frames().size();
                EXPECT_TRUE(engine.request_cancel());
            }
        });
        ASSERT_EQ(run(image), RESULT_DOWNLOAD_FAILED);
        EXPECT_EQ(VirtualClock::sleeps(), std::vector<uint32_t>(pause, 1000u));
        EXPECT_EQ(requests_before_cancel, 2 * pause);  // a block and a program per segment
        EXPECT_EQ(fresh.frames().size(), requests_before_cancel);
        const DownloadStatus s = status_of(engine);
        EXPECT_EQ(s.result, RESULT_DOWNLOAD_FAILED);
        EXPECT_EQ(s.last_failure, DOWNLOAD_FAILURE_CANCELLED);
        EXPECT_EQ(s.failed_attempts, 0u);
        EXPECT_EQ(s.segments_programmed, pause);
        EXPECT_EQ(s.bytes_done, 100u * pause);
    }
}

}  // namespace
}  // namespace comflash
