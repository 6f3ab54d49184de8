#include "engine/download_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <vector>

#include "comflash.h"
#include "engine/image_format.h"
#include "protocol/frame.h"
#include "support/fake_device.h"
#include "support/test_image.h"
#include "support/virtual_clock.h"
#include "unit/crypto/aes_reference.h"

namespace comflash {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FakeDevice;
using testing::ReceivedFrame;
using testing::Reply;
using testing::TestImageContents;
using testing::VirtualClock;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t TARGET[3] = {0x03000000, 0x06000000, 0x08000000};  // by table entry
constexpr uint32_t STAGING = 0x04000000;

uint32_t byte_sum(const Bytes& bytes) { return std::accumulate(bytes.begin(), bytes.end(), 0u); }

std::vector<uint32_t> block_lengths(const std::vector<ReceivedFrame>& frames) {
    std::vector<uint32_t> out;
    for (const ReceivedFrame& f : frames) out.push_back(f.block_length());
    return out;
}

std::vector<uint32_t> staging_offsets(const std::vector<ReceivedFrame>& frames) {
    std::vector<uint32_t> out;
    for (const ReceivedFrame& f : frames) out.push_back(f.staging_address() - STAGING);
    return out;
}

class Engine : public ::testing::Test {
protected:
    void SetUp() override {
        VirtualClock::reset();
        device.attach(engine);
    }

    // A plain image whose entries 0, 1, 2 hold `lengths` bytes of a pattern.
    static TestImageContents plain(uint32_t length0, uint32_t length1, uint32_t length2) {
        TestImageContents contents;
        contents.segments = {testing::pattern_bytes(length0, 1), testing::pattern_bytes(length1, 2),
                             testing::pattern_bytes(length2, 3)};
        return contents;
    }

    uint32_t run(const Bytes& image) { return engine.run(image.data(), uint32_t(image.size())); }

    // Frames sent for one target: its data blocks, from the program command
    // before it (or the start) up to and including its own program command.
    std::vector<ReceivedFrame> blocks_before_program(size_t program_index) const {
        std::vector<ReceivedFrame> out;
        size_t programs_seen = 0;
        for (const ReceivedFrame& f : device.frames()) {
            if (f.is_program()) {
                if (programs_seen++ == program_index) break;
                out.clear();
            } else {
                out.push_back(f);
            }
        }
        return out;
    }

    DownloadEngine engine;
    FakeDevice device;
};

TEST_F(Engine, SplitsSegmentsIntoBlocksOfAtMost1488Bytes) {
    const struct {
        uint32_t length;
        std::vector<uint32_t> blocks;
    } cases[] = {
        {0, {}}, {100, {100}}, {1488, {1488}}, {1489, {1488, 1}}, {3000, {1488, 1488, 24}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.length << " bytes");
        VirtualClock::reset();
        FakeDevice fresh;
        fresh.attach(engine);
        const TestImageContents contents = plain(5, 6, c.length);  // entry 2 goes first
        ASSERT_EQ(run(testing::make_test_image(contents)), RESULT_OK);

        const std::vector<ReceivedFrame> frames = fresh.frames();
        std::vector<ReceivedFrame> first_blocks;
        size_t i = 0;
        for (; i < frames.size() && frames[i].is_data_block(); ++i) first_blocks.push_back(frames[i]);
        ASSERT_LT(i, frames.size());
        EXPECT_EQ(block_lengths(first_blocks), c.blocks);
        std::vector<uint32_t> offsets;
        for (uint32_t at = 0, k = 0; k < c.blocks.size(); at += c.blocks[k++]) offsets.push_back(at);
        EXPECT_EQ(staging_offsets(first_blocks), offsets);
        for (const ReceivedFrame& f : first_blocks) EXPECT_EQ(f.segment_length(), c.length);

        const ReceivedFrame& program = frames[i];
        ASSERT_TRUE(program.is_program());
        EXPECT_EQ(program.target_address(), 0x08000000u);
        EXPECT_EQ(program.length(), c.length);
        EXPECT_EQ(program.program_staging(), STAGING);
        EXPECT_EQ(program.checksum(), ~byte_sum(contents.segments[2]));
        EXPECT_EQ(fresh.memory(0x08000000), contents.segments[2]);
    }
}

TEST_F(Engine, ChecksumIsTheComplementOfTheByteSum) {
    TestImageContents contents = plain(0, 0, 0);
    contents.segments[2] = {0x01, 0x02, 0x03};
    ASSERT_EQ(run(testing::make_test_image(contents)), RESULT_OK);
    const std::vector<ReceivedFrame> programs = device.programs();
    ASSERT_EQ(programs.size(), 3u);
    EXPECT_EQ(programs[0].checksum(), 0xFFFFFFF9u);
    // The two empty segments: no data block, length 0, checksum of an empty sum.
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(programs[i].length(), 0u);
        EXPECT_EQ(programs[i].checksum(), 0xFFFFFFFFu);
    }
    EXPECT_EQ(device.data_blocks().size(), 1u);
    EXPECT_THAT(VirtualClock::sleeps(), ElementsAre(1000u, 1000u, 1000u));
}

TEST_F(Engine, SuccessfulDownloadSendsAllSegmentsInOrderWithPauses) {
    const TestImageContents contents = plain(1, 100, 3000);
    const Bytes image = testing::make_test_image(contents);
    engine.sequence = 200;  // a new download starts at 0 whatever came before
    ASSERT_EQ(run(image), RESULT_OK);
    EXPECT_EQ(engine.state, STATE_COMPLETE);

    const std::vector<ReceivedFrame>& frames = device.frames();
    // 3 + 1 blocks of entry 2, then its program; 1 + 1 of entry 1; 1 + 1 of entry 0.
    ASSERT_EQ(frames.size(), 8u);
    for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].sequence(), i) << "frame " << i;
    EXPECT_TRUE(frames[3].is_program());
    EXPECT_EQ(frames[4].sequence(), 4);

    const std::vector<ReceivedFrame> programs = device.programs();
    ASSERT_EQ(programs.size(), 3u);
    const uint32_t targets[] = {0x08000000, 0x06000000, 0x03000000};
    const uint8_t commands[] = {0x82, 0x82, 0x02};
    const uint32_t entries[] = {2, 1, 0};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(::testing::Message() << "program " << i);
        EXPECT_EQ(programs[i].target_address(), targets[i]);
        EXPECT_EQ(programs[i].command(), commands[i]);
        EXPECT_EQ(programs[i].trailing_address(), 0x08000000u);
        EXPECT_EQ(programs[i].length(), contents.segments[entries[i]].size());
        EXPECT_EQ(programs[i].checksum(), ~byte_sum(contents.segments[entries[i]]));
        EXPECT_EQ(device.memory(targets[i]), contents.segments[entries[i]]);
    }

    // A 1000 ms pause after each program command, the last one before run returns.
    EXPECT_THAT(VirtualClock::sleeps(), ElementsAre(1000u, 1000u, 1000u));
    EXPECT_EQ(frames[4].at_ms, frames[3].at_ms + 1000);
    EXPECT_EQ(frames[6].at_ms, frames[5].at_ms + 1000);
    EXPECT_EQ(VirtualClock::now(), frames[7].at_ms + 1000);

    // A second download starts again at sequence 0.
    ASSERT_EQ(run(image), RESULT_OK);
    ASSERT_EQ(device.frames().size(), 16u);
    EXPECT_EQ(device.frames()[8].sequence(), 0);
    EXPECT_EQ(device.frames()[15].sequence(), 7);
}

TEST_F(Engine, RefusedBlockRestartsTheSegmentFromItsFirstByte) {
    const TestImageContents contents = plain(10, 10, 3000);
    device.script({Reply::ack, Reply::wrong_code});  // the second block of the first attempt is refused
    ASSERT_EQ(run(testing::make_test_image(contents)), RESULT_OK);

    const std::vector<ReceivedFrame>& frames = device.frames();
    ASSERT_GE(frames.size(), 6u);
    EXPECT_EQ(frames[1].sequence(), 1);
    EXPECT_EQ(frames[1].staging_address(), STAGING + 1488);
    // The retry: offset 0 again, with the refused block's number.
    EXPECT_EQ(frames[2].sequence(), 1);
    EXPECT_EQ(frames[2].staging_address(), STAGING);
    EXPECT_EQ(block_lengths({frames[2], frames[3], frames[4]}), (std::vector<uint32_t>{1488, 1488, 24}));
    ASSERT_TRUE(frames[5].is_program());
    EXPECT_EQ(frames[5].sequence(), 4);
    // The running sum started again at 0: only one pass over the bytes counts.
    EXPECT_EQ(frames[5].checksum(), ~byte_sum(contents.segments[2]));
    EXPECT_EQ(device.memory(0x08000000), contents.segments[2]);
    EXPECT_THAT(VirtualClock::sleeps(), ElementsAre(1000u, 1000u, 1000u));
}

// Every kind of fault ends an attempt; the next attempt gets the segment through.
TEST_F(Engine, RecoversFromEveryKindOfRefusal) {
    const Reply faults[] = {Reply::wrong_code,        Reply::wrong_sequence, Reply::extra_payload_byte,
                            Reply::bad_header_check,  Reply::silence,        Reply::short_payload,
                            Reply::oversized_payload, Reply::write_failure,  Reply::block_write_failure};
    const TestImageContents contents = plain(700, 20, 1600);
    const Bytes image = testing::make_test_image(contents);
    for (Reply fault : faults) {
        for (size_t position = 0; position < 3; ++position) {  // second block, program, first of next segment
            SCOPED_TRACE(::testing::Message() << "fault " << int(fault) << " at request " << position + 1);
            VirtualClock::reset();
            FakeDevice fresh;
            fresh.attach(engine);
            fresh.push(Reply::ack, position + 1);
            fresh.push(fault);
            ASSERT_EQ(run(image), RESULT_OK);
            for (uint32_t entry = 0; entry < 3; ++entry)
                EXPECT_EQ(fresh.memory(TARGET[entry]), contents.segments[entry]);
            EXPECT_EQ(fresh.pending_line_bytes(), 0u);
            EXPECT_THAT(VirtualClock::sleeps(), ElementsAre(1000u, 1000u, 1000u));
        }
    }
}

// A reply that misses its deadline is still on the line when the next request
// goes out. Left there, every later request would read its predecessor's
// reply; the stale bytes are dropped before the next attempt instead.
TEST_F(Engine, LateReplyDoesNotPutTheLineOutOfStep) {
    const TestImageContents contents = plain(100, 1600, 3000);
    // The first request is a full block: 1508 bytes, 131 ms on the line,
    // after which its reply deadline starts.
    constexpr uint32_t FIRST_REQUEST_LINE_MS = 131;
    for (uint32_t late_ms : {560u, 700u, 1500u}) {
        SCOPED_TRACE(::testing::Message() << "reply " << late_ms << " ms after the request's last byte");
        VirtualClock::reset();
        FakeDevice fresh;
        fresh.attach(engine);
        fresh.push(Reply::silence);
        fresh.put_line(FakeDevice::reply_frame({5, 0}), FIRST_REQUEST_LINE_MS + late_ms);
        ASSERT_EQ(run(testing::make_test_image(contents)), RESULT_OK);
        for (uint32_t entry = 0; entry < 3; ++entry) EXPECT_EQ(fresh.memory(TARGET[entry]), contents.segments[entry]);
        EXPECT_EQ(fresh.pending_line_bytes(), 0u);
    }
}

// The failed request's own reply may come well after the refusal that failed
// it (the request was still on the wire), yet within its deadline: it must be
// dropped before the retry, or a later request takes it for its own answer.
TEST_F(Engine, ReplyToTheFailedRequestWithinItsDeadlineIsDroppedBeforeTheRetry) {
    const TestImageContents contents = plain(100, 100, 3000);
    for (uint32_t after_ms : {130u, 300u, 490u}) {
        SCOPED_TRACE(::testing::Message() << "reply " << after_ms << " ms after the refusal");
        VirtualClock::reset();
        FakeDevice fresh;
        fresh.attach(engine);
        fresh.push(Reply::wrong_code);
        fresh.put_line(FakeDevice::reply_frame({5, 0}), after_ms);
        ASSERT_EQ(run(testing::make_test_image(contents)), RESULT_OK);
        // One failed attempt of one block, then every segment once.
        EXPECT_EQ(fresh.data_blocks().size(), 1u + 3 + 1 + 1);
        ASSERT_EQ(fresh.drains().size(), 1u);
        // Not before the failed request's reply deadline has passed, nor
        // before a read time-out of silence after the last byte dropped.
        const ReceivedFrame& retry = fresh.frames().at(1);
        EXPECT_GE(retry.at_ms, fresh.frames().at(0).at_ms + SYNC_DEADLINE_MS);
        EXPECT_GE(retry.at_ms, after_ms + 110);
        EXPECT_GE(retry.at_ms, fresh.drains()[0]);
        for (uint32_t entry = 0; entry < 3; ++entry) EXPECT_EQ(fresh.memory(TARGET[entry]), contents.segments[entry]);
    }
}

TEST_F(Engine, NineRefusalsThenSuccessGoOnAndTheNextSegmentHasTenAttemptsAgain) {
    const TestImageContents contents = plain(100, 100, 100);
    device.push(Reply::wrong_code, 9);
    device.push(Reply::ack, 2);  // block and program of entry 2
    device.push(Reply::silence, 9);
    ASSERT_EQ(run(testing::make_test_image(contents)), RESULT_OK);
    const std::vector<ReceivedFrame> programs = device.programs();
    ASSERT_EQ(programs.size(), 3u);
    EXPECT_EQ(device.data_blocks().size(), 9u + 1 + 9 + 1 + 1);
    // Every failed attempt gave its number back.
    EXPECT_EQ(device.frames()[9].sequence(), 0);
    EXPECT_EQ(programs[0].sequence(), 1);
    EXPECT_EQ(programs[1].sequence(), 3);
    EXPECT_THAT(VirtualClock::sleeps(), ElementsAre(1000u, 1000u, 1000u));
}

TEST_F(Engine, TenRefusalsEndTheDownloadAtOnce) {
    const struct {
        const char* name;
        size_t acks_before;  // requests acknowledged before the failing segment
        size_t pauses;       // segments programmed before it
        size_t failing_entry;
    } cases[] = {
        {"first segment", 0, 0, 2},
        {"second segment", 2, 1, 1},
        {"third segment", 4, 2, 0},
    };
    const TestImageContents contents = plain(100, 100, 100);
    const Bytes image = testing::make_test_image(contents);
    for (Reply fault : {Reply::wrong_code, Reply::silence}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.name << ", fault " << int(fault));
            VirtualClock::reset();
            FakeDevice fresh;
            fresh.attach(engine);
            fresh.push(Reply::ack, c.acks_before);
            fresh.push(fault, 10);
            ASSERT_EQ(run(image), RESULT_DOWNLOAD_FAILED);
            EXPECT_EQ(engine.state, STATE_IDLE);
            // Ten attempts of one block each, and nothing after the last of them.
            ASSERT_EQ(fresh.frames().size(), c.acks_before + 10);
            const ReceivedFrame& last = fresh.frames().back();
            EXPECT_TRUE(last.is_data_block());
            EXPECT_EQ(last.segment_length(), contents.segments[c.failing_entry].size());
            EXPECT_EQ(VirtualClock::sleeps().size(), c.pauses);
            EXPECT_FALSE(fresh.programmed(TARGET[c.failing_entry]));
            if (fault == Reply::silence) {
                // No pause after the last failure: the clock stopped at its deadline.
                EXPECT_EQ(fresh.read_counts().back(), 1u);
            }
        }
    }
}

// A pulled adapter: no attempt after it could reach the device, so the
// download ends at once, with no wait for stale input and no retry.
TEST_F(Engine, LostPortEndsTheDownloadAtOnceWithItsOwnReason) {
    const struct {
        const char* name;
        size_t acks_before;  // requests acknowledged before the device goes
        size_t pauses;       // segments programmed before it
        uint32_t entry;      // the segment under way
    } cases[] = {
        {"first block", 0, 0, 2},
        {"program command of the first segment", 2, 0, 2},
        {"second segment, after its pause", 3, 1, 1},
    };
    // Entry 2 (sent first) has two blocks, so its program is request 2.
    const Bytes image = testing::make_test_image(plain(100, 100, 1600));
    for (Reply gone : {Reply::gone_at_write, Reply::gone_at_reply}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message()
                         << c.name << (gone == Reply::gone_at_write ? ", at write" : ", at reply"));
            VirtualClock::reset();
            FakeDevice fresh;
            fresh.attach(engine);
            fresh.push(Reply::ack, c.acks_before);
            fresh.push(gone);
            ASSERT_EQ(run(image), RESULT_DOWNLOAD_FAILED);
            DownloadStatus status = no_download_status();
            engine.read_status(status);
            EXPECT_EQ(status.state, DOWNLOAD_STATE_ENDED);
            EXPECT_EQ(status.last_failure, DOWNLOAD_FAILURE_PORT_LOST);
            EXPECT_EQ(status.failed_attempts, 1u);
            EXPECT_EQ(status.attempt, 1u);
            EXPECT_EQ(status.segment, c.entry);
            EXPECT_EQ(status.segments_programmed, c.pauses);
            // Nothing after the loss: no further request, no drain, no pause;
            // at most the one read that found the port gone.
            EXPECT_EQ(fresh.frames().size(), c.acks_before + (gone == Reply::gone_at_reply ? 1 : 0));
            EXPECT_TRUE(fresh.drains().empty());
            EXPECT_LE(fresh.calls_after_loss(), 1u);
            EXPECT_EQ(VirtualClock::sleeps().size(), c.pauses);
        }
    }
}

TEST_F(Engine, RefusesBeforeAnyTrafficAndLeavesSequenceAndState) {
    using Mutate = std::function<void(Bytes&)>;
    const auto field32 = [](size_t at, uint32_t value) {
        return [=](Bytes& image) {
            testing::set_le32(image, at, value);
            testing::refresh_checksum(image);
        };
    };
    const auto field16 = [](size_t at, uint16_t value) {
        return [=](Bytes& image) {
            testing::set_le16(image, at, value);
            testing::refresh_checksum(image);
        };
    };
    const struct {
        const char* name;
        bool encrypted;
        Mutate mutate;
    } cases[] = {
        {"cipher mode 1", false, field16(testing::CIPHER_MODE_FIELD, 1)},
        {"cipher mode 2", false, field16(testing::CIPHER_MODE_FIELD, 2)},
        {"cipher mode 3", false, field16(testing::CIPHER_MODE_FIELD, 3)},
        {"cipher mode 5", false, field16(testing::CIPHER_MODE_FIELD, 5)},
        {"cipher mode 0xFFFF", false, field16(testing::CIPHER_MODE_FIELD, 0xFFFF)},
        {"bad checksum", false, [](Bytes& image) { image[60] ^= 1; }},
        {"length field differs", false, field32(testing::IMAGE_LENGTH_FIELD, 100)},
        {"segment one byte past the end", false, field32(testing::segment_length_field(2), 97)},
        {"offset past the end", false, field32(testing::segment_offset_field(1), 0x10000)},
        {"offset plus length wraps 32 bits", false,
         [](Bytes& image) {
             testing::set_le32(image, testing::segment_offset_field(1), 0xFFFFFF00);
             testing::set_le32(image, testing::segment_length_field(1), 0x200);
             testing::refresh_checksum(image);
         }},
        {"encrypted segment's last cipher block past the end", true,
         field32(testing::segment_length_field(2), 97)},  // stored: 96 bytes at the image's end
        {"encrypted image shorter than 72 bytes", false,
         [](Bytes& image) {
             image.resize(56);
             testing::set_le32(image, testing::IMAGE_LENGTH_FIELD, 56);
             for (uint32_t e = 0; e < 3; ++e) {
                 testing::set_le32(image, testing::segment_offset_field(e), 0);
                 testing::set_le32(image, testing::segment_length_field(e), 0);
             }
             testing::set_le16(image, testing::CIPHER_MODE_FIELD, 4);
             testing::refresh_checksum(image);
         }},
        {"key length 0", true, field16(testing::KEY_LENGTH_FIELD, 0)},
        {"key length 15", true, field16(testing::KEY_LENGTH_FIELD, 15)},
        {"key length 17", true, field16(testing::KEY_LENGTH_FIELD, 17)},
        {"key length 32", true, field16(testing::KEY_LENGTH_FIELD, 32)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestImageContents contents = plain(20, 50, 96);  // entry 2 is the last in the image
        if (c.encrypted) contents.cipher_mode = CIPHER_AES128;
        Bytes image = testing::make_test_image(contents);
        c.mutate(image);
        FakeDevice fresh;
        fresh.attach(engine);
        engine.sequence = 77;
        engine.state = STATE_COMPLETE;
        EXPECT_EQ(engine.run(image.data(), uint32_t(image.size())), RESULT_INVALID_IMAGE);
        EXPECT_EQ(engine.sequence, 77);
        EXPECT_EQ(engine.state, STATE_COMPLETE);
        EXPECT_TRUE(fresh.frames().empty());
        EXPECT_EQ(fresh.failed_writes(), 0u);
        EXPECT_TRUE(fresh.read_counts().empty());
    }
}

// The ciphertext comes from an encryptor outside comflash; the device must
// receive the plaintext, and each checksum must cover the segment's own bytes
// only, not the rest of its last decrypted cipher block.
class EncryptedEngine : public Engine {
protected:
    void SetUp() override {
        Engine::SetUp();
        for (size_t i = 0; i < 16; ++i) contents.key[i] = uint8_t(0x2B + 17 * i);
        contents.cipher_mode = CIPHER_AES128;
        contents.segments = {testing::pattern_bytes(1, 11), testing::pattern_bytes(1489, 12),
                             testing::pattern_bytes(3000, 13)};
        for (size_t entry = 0; entry < 3; ++entry) {
            Bytes padded = contents.segments[entry];
            padded.resize((padded.size() + 15) / 16 * 16, 0xEE);  // non-zero filler: it must not be summed
            contents.stored[entry] = encrypt_ecb_reference(contents.key.data(), padded.data(), padded.size());
            ASSERT_EQ(contents.stored[entry]->size(), padded.size());
        }
        image = testing::make_test_image(contents);
    }

    TestImageContents contents;
    Bytes image;
};

TEST_F(EncryptedEngine, DeviceReceivesThePlaintext) {
    ASSERT_EQ(run(image), RESULT_OK);
    const std::vector<ReceivedFrame> programs = device.programs();
    ASSERT_EQ(programs.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const uint32_t entry = uint32_t(2 - i);
        SCOPED_TRACE(::testing::Message() << "entry " << entry);
        EXPECT_EQ(device.memory(TARGET[entry]), contents.segments[entry]);
        EXPECT_EQ(programs[i].length(), contents.segments[entry].size());
        EXPECT_EQ(programs[i].checksum(), ~byte_sum(contents.segments[entry]));
    }
    EXPECT_EQ(block_lengths(device.data_blocks()), (std::vector<uint32_t>{1488, 1488, 24, 1488, 1, 1}));
    EXPECT_EQ(engine.schedule, nullptr);

    // The same image again, after a failed attempt on the way: the same plaintext.
    VirtualClock::reset();
    FakeDevice again;
    again.attach(engine);
    again.script({Reply::ack, Reply::ack, Reply::bad_header_check});
    ASSERT_EQ(run(image), RESULT_OK);
    for (uint32_t entry = 0; entry < 3; ++entry) EXPECT_EQ(again.memory(TARGET[entry]), contents.segments[entry]);
}

TEST_F(EncryptedEngine, ImageEncryptedByTheBuilderIsReceivedAsPlaintext) {
    contents.stored = {};
    contents.encrypt = &encrypt_ecb_reference;
    ASSERT_EQ(run(testing::make_test_image(contents)), RESULT_OK);
    for (uint32_t entry = 0; entry < 3; ++entry) EXPECT_EQ(device.memory(TARGET[entry]), contents.segments[entry]);
}

// Under the leak checker this also shows that the schedule is released when the download fails.
TEST_F(EncryptedEngine, FailedDownloadReleasesTheSchedule) {
    device.set_default(Reply::wrong_code);
    ASSERT_EQ(run(image), RESULT_DOWNLOAD_FAILED);
    EXPECT_EQ(engine.schedule, nullptr);
    EXPECT_EQ(device.frames().size(), 10u);
}

}  // namespace
}  // namespace comflash
