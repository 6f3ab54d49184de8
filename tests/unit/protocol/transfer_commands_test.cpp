// The two transfer commands byte for byte against the fake device, and what each
// kind of reply does to the state, the offset, the checksum and the sequence number.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "engine/download_engine.h"
#include "support/fake_device.h"
#include "support/test_image.h"
#include "support/virtual_clock.h"

namespace comflash {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FakeDevice;
using testing::Reply;
using testing::VirtualClock;
using Bytes = std::vector<uint8_t>;

// The acknowledgement the fixture's engine expects, written out literally. The eighth byte is the
// complement of the sum of the six before it: 02 + 02 = 04, which gives FB. The sequence number
// lies in the payload, outside that sum, so FB holds for every value of it.
Bytes ack_of(uint8_t sequence) { return {0xA5, 0x02, 0x00, 0x00, 0x00, 0x02, 0x00, 0xFB, 0x05, sequence}; }

// Needs n to be at most the frame's size, since the range is not checked.
Bytes head(const Bytes& frame, size_t n) { return Bytes(frame.begin(), frame.begin() + ptrdiff_t(n)); }

// Tests write the engine's sequence and state directly, so each can start from the value whose
// change it checks.
class TransferCommands : public ::testing::Test {
protected:
    void SetUp() override {
        VirtualClock::reset();
        device.attach(engine);
        engine.sequence = 0;
        engine.state = STATE_TRANSFERRING;
    }

    DownloadEngine engine;
    FakeDevice device;
};

// The 3000-byte segment's three blocks and its program request, byte for byte;
// the acknowledgements are put on the line literally, not made by the fake.
TEST_F(TransferCommands, ThreeThousandByteSegmentGoesOutAsTheKnownFrames) {
    // With the fake silent by default, the only replies on the line are the ones put there below.
    device.set_default(Reply::silence);
    const Bytes segment = testing::pattern_bytes(3000, 7);
    // Each prefix is the 8-byte header and the 12 payload bytes that precede the block's data. In
    // the first, the length 0x05DC is 1500 = 12 + 1488, and the check byte is the complement of 02
    // + DC + 05 = E3, that is 1C. Then come 01, the sequence number, the segment's length 0x0BB8 =
    // 3000, the block's length 0x05D0 = 1488 and the staging address, which is 0x04000000 plus the
    // offset. The third block's offset is 2976 = 0x0BA0.
    const Bytes expected_prefixes[] = {
        {0xA5, 0x02, 0x00, 0x00, 0x00, 0xDC, 0x05, 0x1C, 0x01, 0x00,
         0xB8, 0x0B, 0x00, 0x00, 0xD0, 0x05, 0x00, 0x00, 0x00, 0x04},
        {0xA5, 0x02, 0x00, 0x00, 0x00, 0xDC, 0x05, 0x1C, 0x01, 0x01,
         0xB8, 0x0B, 0x00, 0x00, 0xD0, 0x05, 0xD0, 0x05, 0x00, 0x04},
        {0xA5, 0x02, 0x00, 0x00, 0x00, 0x24, 0x00, 0xD9, 0x01, 0x02,
         0xB8, 0x0B, 0x00, 0x00, 0x18, 0x00, 0xA0, 0x0B, 0x00, 0x04},
    };
    const uint32_t block_lengths[] = {1488, 1488, 24};

    uint32_t checksum = 0;
    uint32_t offset = 0;
    for (uint8_t i = 0; i < 3; ++i) {
        // Queued before the send, because the same call sends the block and waits for its reply.
        device.put_line(ack_of(i));
        ASSERT_TRUE(engine.send_data_block(checksum, offset, segment.data() + offset, block_lengths[i], 3000));
        EXPECT_EQ(engine.state, STATE_TRANSFERRING);
    }
    // The engine advanced the offset itself through the reference: 1488 + 1488 + 24.
    EXPECT_EQ(offset, 3000u);
    // The checksum is the plain sum of the data bytes, carried from block to block; the frame
    // headers are not in it.
    EXPECT_EQ(checksum, std::accumulate(segment.begin(), segment.end(), 0u));

    ASSERT_EQ(device.frames().size(), 3u);
    uint32_t at = 0;
    for (size_t i = 0; i < 3; ++i) {
        const testing::ReceivedFrame& frame = device.frames()[i];
        EXPECT_EQ(head(frame.bytes, 20), expected_prefixes[i]) << "block " << i;
        EXPECT_EQ(frame.block(), Bytes(segment.begin() + at, segment.begin() + at + block_lengths[i]));
        // Header and block in two writes of their own.
        EXPECT_THAT(frame.writes, ElementsAre(20u, block_lengths[i]));
        at += block_lengths[i];
    }

    // The three blocks used sequence numbers 0 to 2, so the program request is number 3 and must
    // be answered with 3.
    device.put_line({0xA5, 0x02, 0x00, 0x00, 0x00, 0x02, 0x00, 0xFB, 0x05, 0x03});
    engine.state = STATE_COMPLETE;
    ASSERT_TRUE(engine.send_program(0x06000000, 0x80, 0xFFFFFFFF, 3000, 0x08000000));
    EXPECT_EQ(engine.state, STATE_COMPLETE);
    EXPECT_EQ(engine.sequence, 4);
    ASSERT_EQ(device.frames().size(), 4u);
    // The payload is 0x16 = 22 bytes: command 0x82, sequence 3, then five little-endian words.
    // They are the first argument, the length 3000, the staging base 0x04000000, the third
    // argument and the fifth, so the order on the wire differs from the order of the parameters.
    EXPECT_THAT(device.frames()[3].bytes,
                ElementsAre(0xA5, 0x02, 0x00, 0x00, 0x00, 0x16, 0x00, 0xE7, 0x82, 0x03, 0x00, 0x00, 0x00, 0x06, 0xB8,
                            0x0B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x08));
    EXPECT_THAT(device.frames()[3].writes, ElementsAre(30u));
}

// With 0 as the second argument the command byte is plain 0x02; 0x80 in the test above made it
// 0x82.
TEST_F(TransferCommands, LastSegmentProgramCarriesCommandByteTwo) {
    engine.sequence = 9;
    ASSERT_TRUE(engine.send_program(0x03000000, 0, 0x12345678, 100, 0x08000000));
    ASSERT_EQ(device.frames().size(), 1u);
    EXPECT_THAT(device.frames()[0].bytes,
                ElementsAre(0xA5, 0x02, 0x00, 0x00, 0x00, 0x16, 0x00, 0xE7, 0x02, 0x09, 0x00, 0x00, 0x00, 0x03, 0x64,
                            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x78, 0x56, 0x34, 0x12, 0x00, 0x00, 0x00, 0x08));
}

// What each kind of reply does to the two commands. A refusal leaves state
// IDLE and offset where it was, but the checksum has the block and the
// sequence number has moved on either way.
TEST_F(TransferCommands, OnlyAnAcknowledgementOfThisVeryRequestCounts) {
    // The two write failures end the call before any read, so they leave neither a read count nor
    // a recorded frame.
    const struct {
        Reply reply;
        bool accepted;
        bool reads;  // whether a reply is waited for at all
    } cases[] = {
        {Reply::ack, true, true},
        {Reply::noise_before_sync, true, true},
        {Reply::wrong_code, false, true},
        {Reply::wrong_sequence, false, true},
        {Reply::extra_payload_byte, false, true},
        {Reply::bad_header_check, false, true},
        {Reply::silence, false, true},
        {Reply::short_payload, false, true},
        {Reply::oversized_payload, false, true},
        {Reply::write_failure, false, false},
        {Reply::block_write_failure, false, false},
    };
    const Bytes block = {0x10, 0x20, 0x30, 0xF0};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "reply kind " << int(c.reply));
        {
            // A new fake for every call, so that its frames and read counts belong to this case
            // alone.
            FakeDevice fresh;
            fresh.attach(engine);
            fresh.push(c.reply);
            engine.sequence = 40;
            engine.state = STATE_TRANSFERRING;
            uint32_t checksum = 1000;
            uint32_t offset = 48;
            EXPECT_EQ(engine.send_data_block(checksum, offset, block.data(), 4, 100), c.accepted);
            EXPECT_EQ(engine.state, c.accepted ? STATE_TRANSFERRING : STATE_IDLE);
            EXPECT_EQ(offset, c.accepted ? 52u : 48u);
            // 1000 + 336 = 1336 even when the block is refused: the sum is updated whatever the
            // reply. The byte 0xF0 also shows that bytes are added unsigned.
            EXPECT_EQ(checksum, 1000u + 0x10 + 0x20 + 0x30 + 0xF0);
            EXPECT_EQ(engine.sequence, 41);
            EXPECT_EQ(fresh.read_counts().empty(), !c.reads);
            EXPECT_EQ(fresh.frames().size(), c.reads ? 1u : 0u);
        }
        if (c.reply == Reply::block_write_failure) continue;  // a program request is one write
        {
            FakeDevice fresh;
            fresh.attach(engine);
            fresh.push(c.reply);
            engine.sequence = 40;
            // Neither outcome can be mistaken for a leftover: a refusal has to change this to
            // IDLE, and an acknowledgement has to leave it alone.
            engine.state = STATE_COMPLETE;
            EXPECT_EQ(engine.send_program(0x08000000, 0x80, 0, 0, 0x08000000), c.accepted);
            EXPECT_EQ(engine.state, c.accepted ? STATE_COMPLETE : STATE_IDLE);
            EXPECT_EQ(engine.sequence, 41);
            EXPECT_EQ(fresh.read_counts().empty(), !c.reads);
        }
    }
}

// The echo is compared with the number that was sent, 0xFF, and not with the engine's counter,
// which has already wrapped to 0. An echo of 0x00 is therefore refused, as is the preceding number
// 0xFE.
TEST_F(TransferCommands, SequenceWrapsFrom255ToZeroAndOnlyFFAcknowledges) {
    device.set_default(Reply::silence);
    const struct {
        uint8_t echoed;
        bool accepted;
    } cases[] = {{0xFF, true}, {0x00, false}, {0xFE, false}};
    const uint8_t byte = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "echo " << int(c.echoed));
        // Set again in each pass, since every call leaves the counter at 0.
        engine.sequence = 255;
        device.put_line(ack_of(c.echoed));
        uint32_t checksum = 0;
        uint32_t offset = 0;
        EXPECT_EQ(engine.send_data_block(checksum, offset, &byte, 1, 1), c.accepted);
        EXPECT_EQ(device.frames().back().sequence(), 0xFF);
        EXPECT_EQ(engine.sequence, 0);
    }
}

TEST_F(TransferCommands, StagingAddressWrapsModulo2To32) {
    const uint8_t byte = 7;
    uint32_t checksum = 0;
    // 0x04000000 + 0xFC000010 = 0x100000010, of which the low 32 bits are 0x10. The offset is far
    // beyond the total length of 1, and the call accepts that.
    uint32_t offset = 0xFC000010;  // STAGING_BASE + offset passes 2^32
    ASSERT_TRUE(engine.send_data_block(checksum, offset, &byte, 1, 1));
    EXPECT_EQ(device.frames()[0].staging_address(), 0x00000010u);
}

// A block whose payload length would not fit the frame's 16-bit field is
// refused before anything is framed, summed or sent.
TEST_F(TransferCommands, BlockTooLongForTheFrameIsRefusedUnsent) {
    // 65524 bytes, one too many: with the 12 bytes before the data the payload would be 65536,
    // which a 16-bit length would carry as 0.
    const Bytes block(0xFFFF - 12 + 1, 0x01);
    engine.sequence = 5;
    uint32_t checksum = 0;
    uint32_t offset = 0;
    EXPECT_FALSE(
        engine.send_data_block(checksum, offset, block.data(), uint32_t(block.size()), uint32_t(block.size())));
    EXPECT_EQ(engine.state, STATE_IDLE);
    // Unlike a refusal by the device, this one uses up no sequence number, though the state still
    // falls to IDLE.
    EXPECT_EQ(engine.sequence, 5);
    EXPECT_EQ(checksum, 0u);
    EXPECT_TRUE(device.frames().empty());
    EXPECT_TRUE(device.read_counts().empty());
}

}  // namespace
}  // namespace comflash
