#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "engine/download_engine.h"
#include "support/fake_device.h"
#include "support/virtual_clock.h"

namespace comflash {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FakeDevice;
using testing::VirtualClock;
using Bytes = std::vector<uint8_t>;

const Bytes GOOD_REPLY = {0xA5, 0x02, 0x00, 0x00, 0x00, 0x02, 0x00, 0xFB, 0x05, 0x03};

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class ReplyReader : public ::testing::Test {
protected:
    void SetUp() override {
        VirtualClock::reset();
        device.set_default(testing::Reply::silence);
        device.attach(engine);
    }

    // Reads into a buffer of `capacity` bytes followed by guard bytes, and
    // checks that nothing was stored past the capacity.
    bool read(uint32_t capacity, Bytes* payload = nullptr) {
        std::vector<uint8_t> buffer(capacity + GUARD, 0xCC);
        length = 0xDEADBEEF;
        const bool ok = engine.read_reply(VirtualClock::now(), buffer.data(), capacity, length);
        for (size_t i = capacity; i < buffer.size(); ++i)
            EXPECT_EQ(buffer[i], 0xCC) << "stored past the buffer at " << i;
        if (payload != nullptr && ok) *payload = Bytes(buffer.begin(), buffer.begin() + length);
        return ok;
    }

    static constexpr size_t GUARD = 64;
    DownloadEngine engine;
    FakeDevice device;
    uint32_t length = 0;
};

TEST_F(ReplyReader, AcceptsFramesThatPassTheHeaderCheck) {
    const struct {
        const char* name;
        Bytes line;
        Bytes payload;
    } cases[] = {
        {"plain", GOOD_REPLY, {0x05, 0x03}},
        {"noise before sync", concat({0x00, 0x11, 0x13, 0xFF, 0x5A, 0x02}, GOOD_REPLY), {0x05, 0x03}},
        {"frame type 0", {0xA5, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0xFD, 0x05, 0x03}, {0x05, 0x03}},
        {"reserved bytes set", {0xA5, 0x07, 0x01, 0x02, 0x03, 0x01, 0x00, 0xF1, 0xA5}, {0xA5}},
        {"zero-length payload", {0xA5, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFD}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        device.put_line(c.line);
        Bytes payload;
        ASSERT_TRUE(read(16, &payload));
        EXPECT_EQ(length, c.payload.size());
        EXPECT_EQ(payload, c.payload);
        EXPECT_EQ(device.pending_line_bytes(), 0u);
    }
}

TEST_F(ReplyReader, ReadsHeaderInOneCallAndPayloadInOneCall) {
    device.put_line(concat({0x42}, GOOD_REPLY));
    ASSERT_TRUE(read(2));
    EXPECT_THAT(device.read_counts(), ElementsAre(1u, 1u, 7u, 2u));
}

TEST_F(ReplyReader, ZeroLengthPayloadIsReadWithACountOfZero) {
    device.put_line({0xA5, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFD});
    ASSERT_TRUE(read(2));
    EXPECT_THAT(device.read_counts(), ElementsAre(1u, 7u, 0u));
}

TEST_F(ReplyReader, DamagedFrameFailsWithoutHuntingForAnotherSync) {
    const struct {
        const char* name;
        Bytes line;
        size_t left_on_line;  // bytes of the damaged frame that the call did not take
    } cases[] = {
        {"check byte off by one", {0xA5, 0x02, 0x00, 0x00, 0x00, 0x02, 0x00, 0xFC, 0x05, 0x03}, 2},
        {"check byte off by one the other way", {0xA5, 0x02, 0x00, 0x00, 0x00, 0x02, 0x00, 0xFA, 0x05, 0x03}, 2},
        {"short payload", {0xA5, 0x02, 0x00, 0x00, 0x00, 0x04, 0x00, 0xF9, 0x01, 0x02, 0x03}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A good frame follows; the failing call must not go on to it.
        device.put_line(c.line);
        device.put_line(GOOD_REPLY, 200);
        EXPECT_FALSE(read(16));
        EXPECT_EQ(device.pending_line_bytes(), c.left_on_line + GOOD_REPLY.size());
        // The next call hunts afresh and finds the good frame.
        Bytes payload;
        ASSERT_TRUE(read(16, &payload));
        EXPECT_THAT(payload, ElementsAre(0x05, 0x03));
    }
}

TEST_F(ReplyReader, ShortHeaderFails) {
    device.put_line({0xA5, 0x02, 0x00, 0x00});
    EXPECT_FALSE(read(16));
    EXPECT_THAT(device.read_counts(), ElementsAre(1u, 7u));
}

// A silent line: 1-byte reads of 110 ms each at 0, 110, 220, 330 and 440 ms;
// the one that returns at 550 ms is the first past the 500 ms deadline. A
// line of other bytes, one a millisecond, ends the hunt with the byte at 501 ms.
TEST_F(ReplyReader, SyncDeadlineIsFiveHundredMillisecondsAcrossTheTickWrap) {
    const uint32_t starts[] = {0, 0xFFFFFF00u, 0xFFFFFFFFu - 300, 0xFFFFFFFFu};
    const struct {
        const char* name;
        Bytes line;
        uint32_t delay_ms;
        uint32_t spacing_ms;
        bool found;
        uint32_t ends_after_ms;
    } cases[] = {
        {"silence", {}, 0, 0, false, 550},
        {"reply at 500 ms on a silent line", GOOD_REPLY, 500, 0, true, 500},
        {"reply at 551 ms on a silent line", GOOD_REPLY, 551, 0, false, 550},
        {"other bytes only", Bytes(800, 0x5A), 0, 1, false, 501},
        // Sync at 500 ms, its header and payload one a millisecond after it.
        {"other bytes, then a reply at 500 ms", concat(Bytes(500, 0x00), GOOD_REPLY), 0, 1, true, 509},
    };
    for (uint32_t start : starts) {
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.name << ", clock starting at " << start);
            VirtualClock::reset(start);
            FakeDevice line;
            line.set_default(testing::Reply::silence);
            line.attach(engine);
            line.put_line(c.line, c.delay_ms, c.spacing_ms);
            uint8_t buffer[2] = {};
            uint32_t got = 0;
            EXPECT_EQ(engine.read_reply(VirtualClock::now(), buffer, sizeof buffer, got), c.found);
            EXPECT_EQ(uint32_t(VirtualClock::now() - start), c.ends_after_ms);
            if (c.found) {
                EXPECT_THAT(buffer, ElementsAre(0x05, 0x03));
            }
        }
    }
}

TEST_F(ReplyReader, PayloadLongerThanEitherBufferIsDroppedAndNothingStored) {
    const struct {
        uint32_t announced;
        uint32_t capacity;
        bool accepted;
    } cases[] = {
        {128, 128, true},   // the longest payload the reader takes
        {129, 256, false},  // past the reader's own 128 bytes
        {3, 2, false},      // past the caller's buffer
        {200, 2, false},   {1000, 1000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.announced << " bytes into " << c.capacity);
        Bytes payload(c.announced);
        for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i);
        device.put_line(concat(FakeDevice::reply_frame(payload), GOOD_REPLY));
        Bytes got;
        EXPECT_EQ(read(c.capacity, &got), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(got, payload);
        }
        // The whole oversized payload was taken off the line: the next reply is intact.
        EXPECT_EQ(device.pending_line_bytes(), GOOD_REPLY.size());
        ASSERT_TRUE(read(2, &got));
        EXPECT_THAT(got, ElementsAre(0x05, 0x03));
    }
}

TEST_F(ReplyReader, DroppingStopsWhenTheLineFallsSilent) {
    // Announces 65535 bytes but sends 300: the drop, 32 bytes a read, ends
    // with the first short read.
    device.put_line(concat({0xA5, 0x02, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF}, Bytes(300, 0x05)));
    EXPECT_FALSE(read(2));
    EXPECT_EQ(device.pending_line_bytes(), 0u);
    std::vector<uint32_t> reads = {1, 7};
    reads.insert(reads.end(), 10, 32);
    EXPECT_EQ(device.read_counts(), reads);
}

}  // namespace
}  // namespace comflash
