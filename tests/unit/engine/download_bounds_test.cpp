// A whole download against devices that never finish a reply, on the virtual
// clock: it ends after its ten attempts at the first segment, each within a
// fixed time of its request, and a cancel at any moment ends it within one
// short read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "comflash.h"
#include "engine/download_engine.h"
#include "protocol/frame.h"
#include "support/fake_device.h"
#include "support/test_image.h"
#include "support/virtual_clock.h"

namespace comflash {
namespace {

using testing::FakeDevice;
using testing::Reply;
using testing::VirtualClock;
using Bytes = std::vector<uint8_t>;

// One failed request at most: the reply window, one read of 32 bytes that
// began inside it (420 ms), and one read of stale input (110 ms).
constexpr uint32_t REQUEST_BOUND_MS = REPLY_WINDOW_MS + 420 + 110;

const Bytes ENDLESS_HEADER = {0xA5, 0x02, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF};

struct Line {
    const char* name;
    bool header_at_once;  // the header whole at 0, then the payload one byte every `spacing_ms`
    uint32_t spacing_ms;
};

// The device answers the first request with a header announcing 65535 bytes
// and is still sending them when the download ends, a byte every few ms; or
// it sends that whole frame a byte every 100 ms.
const Line LINES[] = {
    {"a reply that never finishes, a byte every 90 ms", true, 90},
    {"a reply that never finishes, at 100 bytes a second", true, 10},
    {"a reply trickled a byte every 100 ms", false, 100},
};

void put_endless_reply(FakeDevice& device, const Line& line) {
    const Bytes payload(0xFFFF, 0x5A);
    if (line.header_at_once) {
        device.put_line(ENDLESS_HEADER);
        device.put_line(payload, line.spacing_ms, line.spacing_ms);
    } else {
        Bytes all = ENDLESS_HEADER;
        all.insert(all.end(), payload.begin(), payload.end());
        device.put_line(all, line.spacing_ms, line.spacing_ms);
    }
}

Bytes small_image() {
    testing::TestImageContents contents;
    contents.segments = {testing::pattern_bytes(100, 1), testing::pattern_bytes(100, 2),
                         testing::pattern_bytes(100, 3)};
    return testing::make_test_image(contents);
}

DownloadStatus status_of(const DownloadEngine& engine) {
    DownloadStatus status{};
    status.size = sizeof status;
    engine.read_status(status);
    return status;
}

class DownloadBounds : public ::testing::Test {
protected:
    void SetUp() override { VirtualClock::reset(); }
    DownloadEngine engine;
};

TEST_F(DownloadBounds, ADeviceThatNeverFinishesFailsTheDownloadAfterTenBoundedAttempts) {
    const Bytes image = small_image();
    for (const Line& line : LINES) {
        SCOPED_TRACE(line.name);
        VirtualClock::reset();
        FakeDevice device;
        device.set_default(Reply::silence);
        device.attach(engine);
        put_endless_reply(device, line);
        ASSERT_EQ(engine.run(image.data(), uint32_t(image.size())), RESULT_DOWNLOAD_FAILED);
        std::printf("[ figures  ] %s: failed after %u ms\n", line.name, unsigned(VirtualClock::now()));
        EXPECT_LE(VirtualClock::now(), SEGMENT_ATTEMPTS * REQUEST_BOUND_MS);
        ASSERT_EQ(device.frames().size(), SEGMENT_ATTEMPTS);
        for (size_t i = 1; i < device.frames().size(); ++i) {
            EXPECT_LE(device.frames()[i].at_ms - device.frames()[i - 1].at_ms, REQUEST_BOUND_MS);
        }
        EXPECT_EQ(status_of(engine).failed_attempts, SEGMENT_ATTEMPTS);
    }
}

// Raised at the start of the first read at or after each moment: the
// download ends within that read, which asks for 32 bytes at most.
TEST_F(DownloadBounds, ACancelEndsSuchADownloadWithinOneShortRead) {
    const Bytes image = small_image();
    for (const Line& line : LINES) {
        for (uint32_t cancel_at : {0u, 200u, 430u, 1300u, 4000u}) {
            SCOPED_TRACE(::testing::Message() << line.name << ", cancel at " << cancel_at << " ms");
            VirtualClock::reset();
            FakeDevice device;
            device.set_default(Reply::silence);
            device.attach(engine);
            put_endless_reply(device, line);
            bool raised = false;
            uint32_t raised_at = 0;
            device.on_read([&] {
                if (!raised && VirtualClock::now() >= cancel_at) {
                    raised = true;
                    raised_at = VirtualClock::now();
                    EXPECT_TRUE(engine.request_cancel());
                }
            });
            ASSERT_EQ(engine.run(image.data(), uint32_t(image.size())), RESULT_DOWNLOAD_FAILED);
            ASSERT_TRUE(raised);
            EXPECT_LE(VirtualClock::now() - raised_at, 420u);
            EXPECT_EQ(status_of(engine).last_failure, DOWNLOAD_FAILURE_CANCELLED);
        }
    }
}

}  // namespace
}  // namespace comflash
