// The tests' fake device plays the emulator's device model: what it
// acknowledges lands in memory only as the device's rules allow.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emulator/host_line.h"
#include "support/fake_device.h"

namespace comflash::testing {
namespace {

// The write is static and takes no device object, so a test constructs its FakeDevice before the
// first send. A failed ASSERT_EQ returns from this helper only; the calling test goes on.
void send(const Bytes& frame) { ASSERT_EQ(FakeDevice::write(frame.data(), uint32_t(frame.size())), frame.size()); }

TEST(FakeDeviceModel, ProgramsOnlyWhatTheDeviceWouldProgram) {
    const Bytes bytes = {1, 2, 3, 4};
    const uint32_t target = 0x08000000;
    // Each false case breaks one rule: a checksum raised by 1, a block at offset 3 when only two
    // bytes are staged, or sequence 2 straight after 0.
    const struct {
        const char* name;
        std::vector<Bytes> frames;
        bool programmed;
    } cases[] = {
        {"a whole segment, its checksum right",
         {data_block_frame(0, 4, 0, {1, 2}), data_block_frame(1, 4, 2, {3, 4}),
          program_frame(2, 0, target, 4, complement_of_sum(bytes))},
         true},
        {"the checksum off by one",
         {data_block_frame(0, 4, 0, bytes), program_frame(1, 0, target, 4, complement_of_sum(bytes) + 1)},
         false},
        {"a block that is not where the staged run ends",
         {data_block_frame(0, 4, 0, {1, 2}), data_block_frame(1, 4, 3, {4}),
          program_frame(2, 0, target, 4, complement_of_sum(bytes))},
         false},
        {"a sequence number that skips one",
         {data_block_frame(0, 4, 0, bytes), program_frame(2, 0, target, 4, complement_of_sum(bytes))},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new device for each case keeps staged bytes and sequence state from carrying over.
        FakeDevice device;  // acknowledges everything
        for (const Bytes& frame : c.frames) send(frame);
        // Refused cases must record their frames too, which shows that the device received them
        // and still programmed nothing.
        ASSERT_EQ(device.frames().size(), c.frames.size());
        EXPECT_EQ(device.programmed(target), c.programmed);
        EXPECT_EQ(device.memory(target), c.programmed ? bytes : Bytes());
    }
}

TEST(FakeDeviceModel, AnUnacknowledgedRequestLeavesNothingBehind) {
    const Bytes bytes = {9, 8};
    FakeDevice device;
    // Four sends meet three scripted replies: silence for the first block, then acknowledgements
    // for the program frame and the resent block. The last send gets the default acknowledgement.
    device.script({Reply::silence, Reply::ack, Reply::ack});
    send(data_block_frame(0, 2, 0, bytes));  // lost: the device never took it
    // This request is acknowledged with no block staged, so an acknowledgement alone does not
    // prove programming.
    send(program_frame(1, 0, 0x08000000, 2, complement_of_sum(bytes)));
    EXPECT_FALSE(device.programmed(0x08000000));
    // Sequence 0 starts the segment over, so the same program frame, numbered 1, now follows its
    // data.
    send(data_block_frame(0, 2, 0, bytes));
    send(program_frame(1, 0, 0x08000000, 2, complement_of_sum(bytes)));
    EXPECT_EQ(device.memory(0x08000000), bytes);
}

}  // namespace
}  // namespace comflash::testing
