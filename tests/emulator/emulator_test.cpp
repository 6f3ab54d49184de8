// The device emulator, driven through its pseudo-terminal with hand-made frames.
#include "device_emulator.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "emulator/host_line.h"
#include "emulator_command_line.h"

namespace comflash::emulator {
namespace {

using comflash::testing::ack;
using comflash::testing::Bytes;
using comflash::testing::complement_of_sum;
using comflash::testing::data_block_frame;
using comflash::testing::frame_around;
using comflash::testing::HostLine;
using comflash::testing::program_frame;
using Clock = std::chrono::steady_clock;

// Takes the first part by value and appends to that copy, so the frames passed in stay unchanged
// and calls can be nested to build one stream from several pieces.
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The cast cuts off fractions of a millisecond, so the result is never more than the time that
// really passed. The checks that use it are lower bounds and so cannot pass through rounding.
long long ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// Gives each test a running emulator with an empty option set and a host already connected to its
// line. Tests that need a frame time-out or pacing call start() again with their own options,
// which replaces both.
class EmulatorTest : public ::testing::Test {
protected:
    void SetUp() override { start({}); }

    void start(EmulatorOptions options) {
        // A running emulator refuses a second start, so the old one is stopped first. The old host
        // goes too, because its descriptor belongs to the previous line and the new one must be
        // opened from the path the new start reports.
        emulator.stop();
        host.reset();
        std::string error;
        ASSERT_TRUE(emulator.start(options, &error)) << error;
        host.reset(new HostLine(emulator.slave_path()));
        ASSERT_TRUE(host->ok());
    }

    // Sends `request` and returns what came back within `quiet_ms` of silence.
    Bytes exchange(const Bytes& request, size_t expected = 10, int quiet_ms = 1000) {
        // EXPECT is used because an ASSERT cannot return from a function with a result. After a
        // failed send the receive still runs, and the caller then sees a short or empty reply.
        EXPECT_TRUE(host->send(request));
        return host->receive(expected, quiet_ms);
    }

    DeviceEmulator emulator;
    // Declared after the emulator and therefore destroyed before it, so the host end closes while
    // the emulator object still exists.
    std::unique_ptr<HostLine> host;
};

// The 3000-byte segment of the frame tables, byte for byte: three blocks and
// its program request for 0x06000000 with a following segment.
TEST_F(EmulatorTest, StagesAndProgramsTheTabledSegment) {
    // A block carries at most 1488 data bytes, so 3000 bytes split into 1488 + 1488 + 24.
    const Bytes zeros1488(1488, 0), zeros24(24, 0);
    // Each frame has an 8-byte header: sync 0xA5, type 2, three zero bytes, the payload length
    // with its low byte first, and a check byte that brings bytes 1 to 7 to 0xFF modulo 256. For
    // the first block 0x02 + 0xDC + 0x05 + 0x1C = 0xFF. Its payload length 0x05DC is 1500, which
    // is 12 bytes of fields and 1488 of data. The fields are command, sequence, segment length,
    // block length and staging address.
    const Bytes blocks[] = {
        cat({0xA5, 0x02, 0x00, 0x00, 0x00, 0xDC, 0x05, 0x1C, 0x01, 0x00,
             0xB8, 0x0B, 0x00, 0x00, 0xD0, 0x05, 0x00, 0x00, 0x00, 0x04},
            zeros1488),
        cat({0xA5, 0x02, 0x00, 0x00, 0x00, 0xDC, 0x05, 0x1C, 0x01, 0x01,
             0xB8, 0x0B, 0x00, 0x00, 0xD0, 0x05, 0xD0, 0x05, 0x00, 0x04},
            zeros1488),
        cat({0xA5, 0x02, 0x00, 0x00, 0x00, 0x24, 0x00, 0xD9, 0x01, 0x02,
             0xB8, 0x0B, 0x00, 0x00, 0x18, 0x00, 0xA0, 0x0B, 0x00, 0x04},
            zeros24),
    };
    for (uint8_t i = 0; i < 3; ++i) EXPECT_EQ(exchange(blocks[i]), ack(i)) << "block " << int(i);
    // The 22 payload bytes are command 0x82, sequence 3, then five 32-bit values with the low byte
    // first: target 0x06000000, length 3000, staging address 0x04000000, checksum and trailing
    // address 0x08000000. All data bytes are zero, so their sum is 0 and its complement is
    // 0xFFFFFFFF.
    const Bytes program = {0xA5, 0x02, 0x00, 0x00, 0x00, 0x16, 0x00, 0xE7, 0x82, 0x03, 0x00, 0x00, 0x00, 0x06, 0xB8,
                           0x0B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x08};
    // A reply has the same 8-byte header and two payload bytes, the code (5 accepts) and the
    // sequence number it answers.
    EXPECT_EQ(exchange(program), (Bytes{0xA5, 0x02, 0x00, 0x00, 0x00, 0x02, 0x00, 0xFB, 0x05, 0x03}));

    EXPECT_EQ(emulator.memory_at(0x06000000), Bytes(3000, 0));
    EXPECT_EQ(emulator.memory().size(), 1u);
    std::string error;
    // The refused start must report a reason and leave the running line alone; the log read below
    // still holds the four requests sent before it.
    EXPECT_FALSE(emulator.start({}, &error));  // already running, and still is
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(emulator.running());
    EXPECT_EQ(emulator.downloads_completed(), 0u);  // 0x82: more segments follow

    const std::vector<RequestRecord> log = emulator.log();
    ASSERT_EQ(log.size(), 4u);
    const uint32_t block_lengths[] = {1488, 1488, 24};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(log[i].index, i);
        EXPECT_EQ(log[i].command, CMD_DATA_BLOCK);
        EXPECT_EQ(log[i].sequence, i);
        EXPECT_EQ(log[i].segment_length, 3000u);
        EXPECT_EQ(log[i].block_length, block_lengths[i]);
        // The blocks lie end to end in the staging area, at offsets 0, 1488 and 2976; the last one
        // ends at 2976 + 24 = 3000.
        EXPECT_EQ(log[i].staging_address, STAGING_BASE + 1488 * i);
    }
    EXPECT_EQ(log[3].command, 0x82);
    EXPECT_EQ(log[3].target_address, 0x06000000u);
    EXPECT_EQ(log[3].length, 3000u);
    EXPECT_EQ(log[3].checksum, 0xFFFFFFFFu);
    EXPECT_EQ(log[3].trailing_address, 0x08000000u);
    // The host sends a request only after the previous reply has arrived, so the times must not
    // run backwards within a record or from one record to the next.
    uint64_t previous_reply = 0;
    for (const RequestRecord& record : log) {
        EXPECT_EQ(record.verdict, REPLY_ACK);
        EXPECT_TRUE(record.replied);
        EXPECT_EQ(record.reply_code, REPLY_ACK);
        EXPECT_EQ(record.reply_sequence, record.sequence);
        EXPECT_EQ(record.faults, "");
        EXPECT_LE(previous_reply, record.first_byte_us);
        EXPECT_LE(record.first_byte_us, record.received_us);
        EXPECT_LE(record.received_us, record.reply_us);
        previous_reply = record.reply_us;
    }
}

TEST_F(EmulatorTest, ProgramsOnlyWhenTheChecksumMatches) {
    // 1489 bytes is the shortest segment that needs two blocks, and it leaves a single byte for
    // the second one.
    Bytes segment(1489);
    // The values change from byte to byte (7, 38, 69 and so on, wrapping at 256), so data stored
    // in the wrong place shows in the memory comparison. With equal bytes it would not.
    for (size_t i = 0; i < segment.size(); ++i) segment[i] = uint8_t(i * 31 + 7);
    const Bytes first(segment.begin(), segment.begin() + 1488), last(segment.begin() + 1488, segment.end());
    const uint32_t checksum = complement_of_sum(segment);

    EXPECT_EQ(exchange(data_block_frame(0, 1489, 0, first)), ack(0));
    EXPECT_EQ(exchange(data_block_frame(1, 1489, 1488, last)), ack(1));
    // Both blocks were accepted, so the checksum, one too high, is the only thing wrong with this
    // request. The refusal must leave the memory empty.
    const Bytes refused = exchange(program_frame(2, 0x80, 0x08000000, 1489, checksum + 1));
    ASSERT_EQ(refused.size(), 10u);
    EXPECT_EQ(refused[8], REPLY_BAD_CHECKSUM);
    EXPECT_EQ(refused[9], 2);
    EXPECT_TRUE(emulator.memory().empty());

    // A repeated attempt: the segment again from its first byte, then the right checksum.
    EXPECT_EQ(exchange(data_block_frame(2, 1489, 0, first)), ack(2));
    EXPECT_EQ(exchange(data_block_frame(3, 1489, 1488, last)), ack(3));
    EXPECT_EQ(exchange(program_frame(4, 0x80, 0x08000000, 1489, checksum)), ack(4));
    EXPECT_EQ(emulator.memory_at(0x08000000), segment);

    // An empty segment: no block, length 0, the complement of an empty sum.
    EXPECT_EQ(exchange(program_frame(5, 0x00, 0x03000000, 0, 0xFFFFFFFF)), ack(5));
    // An empty result from memory_at cannot by itself show that the region exists, so the entry is
    // looked up in the map first.
    EXPECT_EQ(emulator.memory().count(0x03000000), 1u);
    EXPECT_TRUE(emulator.memory_at(0x03000000).empty());
    // Two program requests were accepted, but only the last one, without flag 0x80, ends a
    // download, so the count is 1 and not 2.
    EXPECT_EQ(emulator.downloads_completed(), 1u);
}

// Sends requests that each break a rule and checks that the reply code names the right kind of
// fault. The frames edited by hand get their header length and check corrected as well; otherwise
// they would be dropped as bad headers and get no reply at all.
TEST_F(EmulatorTest, RefusesRequestsThatBreakARule) {
    const Bytes block(16, 0x3C);
    const uint32_t block_sum = complement_of_sum(block);
    Bytes bad_reserved = data_block_frame(0, 16, 0, block);
    // Byte 3 is one of the three header bytes that must be zero. Raising it by 1 and lowering the
    // check by 1 keeps the header sum at 0xFF.
    bad_reserved[3] = 1;
    bad_reserved[7] = uint8_t(bad_reserved[7] - 1);  // the header check still matches
    Bytes short_payload = data_block_frame(0, 16, 0, block);
    // One data byte is removed and the header length goes from 28 to 27, with the check raised by
    // 1 to match. The frame is whole, but its block length field still says 16 while 15 bytes
    // follow.
    short_payload.pop_back();
    short_payload[5] = uint8_t(short_payload[5] - 1);
    short_payload[7] = uint8_t(short_payload[7] + 1);
    Bytes flagged_block = data_block_frame(0, 16, 0, block);
    // Byte 8 is the command, the first payload byte. The header check does not cover it, so
    // nothing else has to change.
    flagged_block[8] = 0x81;
    Bytes long_program = program_frame(1, 0, 0x03000000, 16, block_sum);
    // An extra byte makes the payload 23 instead of 22, and the check drops by 1 to make up for
    // the longer length.
    long_program.push_back(0);
    long_program[5] = 23;
    long_program[7] = uint8_t(long_program[7] - 1);

    struct Case {
        const char* name;
        // Requests that must be acknowledged before the faulty one, numbered from 0. They bring
        // the device to the state in which the rule can be broken.
        std::vector<Bytes> accepted_first;
        Bytes request;
        uint8_t code;
    };
    // Only the first 16 bytes of a 32-byte segment, so the staged run ends at offset 16 and the
    // segment is incomplete.
    const Bytes staged = data_block_frame(0, 32, 0, block);
    // The third argument of data_block_frame is an offset from the staging base. 0xFFFFFFF0 wraps
    // round in 32 bits, and 0x04000000 plus it gives 0x03FFFFF0, 16 bytes below the area. Other
    // cases sit just past a limit: 16 bytes in a segment of 15, 1489 bytes in a block, or a
    // segment one byte larger than the staging area.
    const std::vector<Case> cases = {
        {"frame type 1", {}, frame_around({1, 0, 16, 0, 0, 0, 16, 0, 0, 0, 0, 4}, 1), REPLY_BAD_FRAME},
        {"reserved byte set", {}, bad_reserved, REPLY_BAD_FRAME},
        {"payload shorter than the block length says", {}, short_payload, REPLY_BAD_FRAME},
        {"payload without a sequence byte", {}, frame_around({1}), REPLY_BAD_FRAME},
        {"unknown command", {}, frame_around({3, 0}), REPLY_BAD_COMMAND},
        {"data block with the program flag", {}, flagged_block, REPLY_BAD_COMMAND},
        {"first sequence number not 0", {}, data_block_frame(1, 16, 0, block), REPLY_BAD_SEQUENCE},
        {"sequence number skips one", {staged}, data_block_frame(2, 32, 16, block), REPLY_BAD_SEQUENCE},
        {"empty block", {}, data_block_frame(0, 16, 0, {}), REPLY_BAD_FIELDS},
        {"block of 1489 bytes", {}, data_block_frame(0, 2000, 0, Bytes(1489, 1)), REPLY_BAD_FIELDS},
        {"block past the segment's end", {}, data_block_frame(0, 15, 0, block), REPLY_BAD_FIELDS},
        {"staging address below the staging area", {}, data_block_frame(0, 16, 0xFFFFFFF0u, block), REPLY_BAD_FIELDS},
        {"block not where the staged run ends", {staged}, data_block_frame(1, 32, 8, block), REPLY_BAD_FIELDS},
        {"block not following a first block", {}, data_block_frame(0, 32, 16, block), REPLY_BAD_FIELDS},
        {"segment length changes", {staged}, data_block_frame(1, 48, 16, block), REPLY_BAD_FIELDS},
        {"segment beyond the staging area", {}, data_block_frame(0, STAGING_SIZE + 1, 0, block), REPLY_BAD_FIELDS},
        {"program of a partly staged segment",
         {staged},
         program_frame(1, 0, 0x03000000, 16, block_sum),
         REPLY_BAD_FIELDS},
        {"program with another staging address",
         {data_block_frame(0, 16, 0, block)},
         program_frame(1, 0, 0x03000000, 16, block_sum, 0x04000010),
         REPLY_BAD_FIELDS},
        {"program with another trailing address",
         {data_block_frame(0, 16, 0, block)},
         program_frame(1, 0, 0x03000000, 16, block_sum, 0x04000000, 0x06000000),
         REPLY_BAD_FIELDS},
        {"program payload of 23 bytes", {data_block_frame(0, 16, 0, block)}, long_program, REPLY_BAD_FRAME},
        {"program with unknown flags",
         {data_block_frame(0, 16, 0, block)},
         program_frame(1, 0x40, 0x03000000, 16, block_sum),
         REPLY_BAD_COMMAND},
        {"program checksum off by one",
         {data_block_frame(0, 16, 0, block)},
         program_frame(1, 0, 0x03000000, 16, block_sum - 1),
         REPLY_BAD_CHECKSUM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The reset clears what the previous case staged and logged and lets numbering begin at 0
        // again, so the cases do not depend on their order.
        emulator.reset();
        uint8_t sequence = 0;
        for (const Bytes& setup : c.accepted_first) ASSERT_EQ(exchange(setup), ack(sequence++));
        const Bytes reply = exchange(c.request);
        ASSERT_EQ(reply.size(), 10u);
        // A refusal has the same header as an acknowledgement. Only the code in byte 8 tells them
        // apart, so a host has to look at it.
        EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 8), (Bytes{0xA5, 0x02, 0x00, 0x00, 0x00, 0x02, 0x00, 0xFB}));
        EXPECT_EQ(reply[8], c.code);
        EXPECT_TRUE(emulator.memory().empty());
        const std::vector<RequestRecord> log = emulator.log();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back().verdict, c.code);
    }
}

TEST_F(EmulatorTest, ResynchronisesAfterGarbage) {
    EmulatorOptions options;
    // A short time-out lets the cut-off request below expire well within the 300 ms for which the
    // host listens.
    options.frame_timeout_ms = 50;
    start(options);

    // Stray bytes, a sync byte with a bad header check, then a good request.
    Bytes broken = data_block_frame(0, 8, 0, {1, 2, 3, 4});
    // Raising the check by 1 makes the header sum 0x100 instead of 0xFF. The sync byte is still
    // right, so the device has to read a full header before it can reject it.
    broken[7] = uint8_t(broken[7] + 1);
    EXPECT_EQ(exchange(cat(cat({0x00, 0x11, 0x13, 0xFF}, broken), data_block_frame(0, 8, 0, {1, 2, 3, 4}))), ack(0));
    LineStats stats = emulator.line_stats();
    // The broken frame is 24 bytes long, so 4 + 24 - 1 = 27 bytes are dropped. The one left out of
    // the sum matches the rejected sync byte, which appears as the single bad header below.
    EXPECT_EQ(stats.bytes_dropped, 4u + broken.size() - 1);
    EXPECT_EQ(stats.bad_headers, 1u);
    EXPECT_EQ(emulator.request_count(), 1u);

    // A request cut short: dropped after the frame time-out, the next one counts.
    const Bytes whole = data_block_frame(1, 8, 4, {5, 6, 7, 8});
    // Sends the 8-byte header and 4 of the 16 payload bytes. The silence that follows matters: if
    // the next bytes came before the time-out, they would be taken as the rest of this payload.
    ASSERT_TRUE(host->send(Bytes(whole.begin(), whole.begin() + 12)));
    EXPECT_TRUE(host->receive(1, 300).empty());
    EXPECT_EQ(emulator.line_stats().truncated, 1u);
    // The two extra sync bytes each look like the start of a header whose check fails. The search
    // must go on from the very next byte, because skipping a whole header would swallow the start
    // of the real frame.
    EXPECT_EQ(exchange(cat({0xA5, 0xA5}, whole)), ack(1));

    // A header announcing more than any request carries.
    EXPECT_EQ(exchange(cat(frame_around(Bytes(4097, 0)),
                           program_frame(2, 0, 0x03000000, 8, complement_of_sum({1, 2, 3, 4, 5, 6, 7, 8})))),
              ack(2));
    EXPECT_EQ(emulator.line_stats().oversized, 1u);
    EXPECT_EQ(emulator.memory_at(0x03000000), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));

    // Random bytes must not bring it down.
    std::mt19937 random(12345);
    Bytes noise(1 << 16);
    for (uint8_t& b : noise) b = uint8_t(random());
    ASSERT_TRUE(host->send(noise));
    // Some of the noise may form frames that are answered. Reading until the line is quiet for 300
    // ms removes such replies, which would otherwise be taken for the answer to the request below.
    host->receive(1 << 20, 300);
    EXPECT_TRUE(emulator.running());
    // After the noise the expected sequence number is unknown, so the device is reset before a
    // request with number 0 is sent.
    emulator.reset();
    EXPECT_EQ(exchange(data_block_frame(0, 4, 0, {9, 9, 9, 9})), ack(0));
}

// Each fault kind, as the host sees it on the line.
TEST_F(EmulatorTest, FaultsShowOnTheWire) {
    const Bytes request = data_block_frame(0, 4, 0, {1, 2, 3, 4});
    struct Case {
        const char* rule;
        size_t length;  // of what the host is to receive
        // Receives the bytes, the time from the end of the send to the last piece (0 when nothing
        // came) and the number of pieces that arrived.
        std::function<void(const Bytes& reply, long long elapsed_ms, size_t chunks)> check;
    };
    const std::vector<Case> cases = {
        {"no-reply@request=0", 0, [](const Bytes& r, long long, size_t) { EXPECT_TRUE(r.empty()); }},
        {"wrong-code@data", 10,
         [](const Bytes& r, long long, size_t) {
             // Without a value the fault replaces code 5 by 6. The header and the sequence number
             // stay as they were.
             EXPECT_EQ(r, (Bytes{0xA5, 0x02, 0x00, 0x00, 0x00, 0x02, 0x00, 0xFB, 0x06, 0x00}));
         }},
        {"wrong-code=9@any", 10,
         [](const Bytes& r, long long, size_t) {
             EXPECT_EQ(r, (Bytes{0xA5, 0x02, 0x00, 0x00, 0x00, 0x02, 0x00, 0xFB, 0x09, 0x00}));
         }},
        {"wrong-seq@request=0", 10, [](const Bytes& r, long long, size_t) { EXPECT_EQ(r, ack(1)); }},
        {"bad-check@seq=0", 10,
         [](const Bytes& r, long long, size_t) {
             // The check is 0xFC instead of 0xFB, so bytes 1 to 7 add up to 0x100 and a host must
             // reject the header.
             EXPECT_EQ(r, (Bytes{0xA5, 0x02, 0x00, 0x00, 0x00, 0x02, 0x00, 0xFC, 0x05, 0x00}));
         }},
        {"noise=12@request=0", 22,
         [](const Bytes& r, long long, size_t) {
             ASSERT_EQ(r.size(), 22u);
             // The noise holds no sync byte, so a host that searches for 0xA5 finds the reply
             // directly after it.
             for (size_t i = 0; i < 12; ++i) EXPECT_NE(r[i], 0xA5);
             EXPECT_EQ(Bytes(r.begin() + 12, r.end()), ack(0));
         }},
        {"split=40@request=0", 10,
         [](const Bytes& r, long long elapsed, size_t chunks) {
             EXPECT_EQ(r, ack(0));
             // Five pieces have four gaps between them, and at 40 ms each the last piece comes at
             // least 160 ms after the first.
             EXPECT_GE(chunks, 5u);
             EXPECT_GE(elapsed, 4 * 40);
         }},
        {"delay=300@request=0", 10,
         [](const Bytes& r, long long elapsed, size_t) {
             EXPECT_EQ(r, ack(0));
             EXPECT_GE(elapsed, 300);
         }},
        {"long=200@request=0", 208,
         [](const Bytes& r, long long, size_t) {
             // 208 bytes are the 8-byte header and 200 payload bytes. The length byte 0xC8 needs
             // the check 0x35, as 0x02 + 0xC8 + 0x35 = 0xFF. The code and the sequence number
             // still come first in the payload.
             ASSERT_EQ(r.size(), 208u);
             EXPECT_EQ(Bytes(r.begin(), r.begin() + 8), (Bytes{0xA5, 0x02, 0x00, 0x00, 0x00, 0xC8, 0x00, 0x35}));
             EXPECT_EQ(r[8], 0x05);
             EXPECT_EQ(r[9], 0x00);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        FaultRule rule;
        ASSERT_TRUE(parse_fault_rule(c.rule, &rule));
        // Rules add up, so the previous case's rule is removed first. The reset after adding the
        // new one keeps the rule but clears the log and restarts the request index, which lets
        // request=0 match in every round.
        emulator.clear_faults();
        emulator.add_fault(rule);
        emulator.reset();
        ASSERT_TRUE(host->send(request));
        const auto sent = Clock::now();
        std::vector<Clock::time_point> chunks;
        // Anything after the reply would spoil the exchange below.
        const Bytes reply = host->receive(c.length == 0 ? 1 : c.length, c.length == 0 ? 300 : 500, &chunks);
        c.check(reply, chunks.empty() ? 0 : ms_between(sent, chunks.back()), chunks.size());
        // The request itself was handled: the block is staged and a once-only
        // fault is spent, so the repeated request is answered plainly.
        EXPECT_EQ(exchange(data_block_frame(0, 4, 0, {1, 2, 3, 4})), ack(0));
        const std::vector<RequestRecord> log = emulator.log();
        ASSERT_EQ(log.size(), 2u);
        // The log holds the bare name of the fault, so the rule text is cut at its first = or @:
        // noise=12@request=0 becomes noise.
        EXPECT_EQ(log[0].faults, std::string(c.rule).substr(0, std::string(c.rule).find_first_of("=@")));
        // The verdict is the device's own judgement of the request and stays an acknowledgement
        // even when the fault changes or withholds the reply. What went out on the line is
        // recorded apart from it.
        EXPECT_EQ(log[0].verdict, REPLY_ACK);
        EXPECT_EQ(log[0].replied, !reply.empty());
        EXPECT_EQ(log[1].faults, "");
    }
}

// A trickled reply comes a byte at a time; an endless one announces 65535
// payload bytes, sends its header at once and then its payload a byte at a
// time. Either is logged as it starts, and a reset ends it.
TEST_F(EmulatorTest, TrickledAndEndlessRepliesComeAByteAtATime) {
    // Ten bytes sent singly have nine gaps, so the trickled reply lasts at least 9 * 30 = 270 ms.
    // Of the endless one 14 bytes are read: 8 header bytes in one piece and 6 payload bytes
    // singly, which makes 7 pieces over at least 6 * 20 = 120 ms.
    const struct {
        const char* rule;
        Bytes head;           // what the host is to receive first, at once or a byte at a time
        size_t bytes;         // how many bytes it reads
        size_t least_chunks;  // in at least this many pieces
        long long least_ms;   // over at least this long
    } cases[] = {
        {"trickle=30@request=0", ack(0), 10, 10, 9 * 30},
        {"endless-reply=20@request=0",
         {0xA5, 0x02, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x05, 0x00, 0x02},
         14,
         7,
         6 * 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        FaultRule rule;
        ASSERT_TRUE(parse_fault_rule(c.rule, &rule));
        emulator.clear_faults();
        emulator.add_fault(rule);
        emulator.reset();
        ASSERT_TRUE(host->send(data_block_frame(0, 4, 0, {1, 2, 3, 4})));
        const auto sent = Clock::now();
        std::vector<Clock::time_point> chunks;
        const Bytes reply = host->receive(c.bytes, 500, &chunks);
        // Must stop the test on a short reply, because the lines below index into the reply and
        // use the last arrival time.
        ASSERT_EQ(reply.size(), c.bytes);
        EXPECT_EQ(Bytes(reply.begin(), reply.begin() + long(c.head.size())), c.head);
        EXPECT_GE(chunks.size(), c.least_chunks);
        EXPECT_GE(ms_between(sent, chunks.back()), c.least_ms);
        // At 20 ms a byte the endless payload would take over 20 minutes, so a record written only
        // at the end of the reply would not be here yet.
        ASSERT_EQ(emulator.log().size(), 1u);
        EXPECT_TRUE(emulator.log()[0].replied);
        EXPECT_EQ(emulator.log()[0].faults, std::string(c.rule).substr(0, std::string(c.rule).find('=')));
        // A reset ends the reply under way: the device answers again.
        emulator.clear_faults();
        emulator.reset();
        // Bytes sent before the reset may still be waiting on the line. They are read away until
        // 100 ms pass in silence, so that the next reply starts with its own header.
        host->receive(1 << 16, 100);
        EXPECT_EQ(exchange(data_block_frame(0, 4, 0, {1, 2, 3, 4})), ack(0));
    }
}

TEST_F(EmulatorTest, CloseFaultHangsUpTheLine) {
    FaultRule rule;
    ASSERT_TRUE(parse_fault_rule("close@program", &rule));
    emulator.add_fault(rule);
    EXPECT_EQ(exchange(data_block_frame(0, 4, 0, {1, 2, 3, 4})), ack(0));
    EXPECT_TRUE(exchange(program_frame(1, 0, 0x03000000, 4, complement_of_sum({1, 2, 3, 4}))).empty());
    // An empty reply alone could also come from a device that stays silent. The hang-up and the
    // stopped emulator show that the line itself is gone, while the log can still be read.
    EXPECT_TRUE(host->hung_up());
    EXPECT_FALSE(emulator.running());
    ASSERT_EQ(emulator.log().size(), 2u);
    EXPECT_FALSE(emulator.log()[1].replied);
    EXPECT_EQ(emulator.log()[1].faults, "close");
    // It starts again on a new line.
    start({});
    EXPECT_EQ(exchange(data_block_frame(0, 4, 0, {1, 2, 3, 4})), ack(0));
}

TEST_F(EmulatorTest, RulesMatchByCommandSequenceAndCount) {
    struct Step {
        Bytes request;
        uint8_t code;  // 0: no reply expected
    };
    const Bytes b4 = {1, 2, 3, 4};
    // Carries flag 0x80, yet the rule for program requests must match it: a rule looks at the
    // command without its flags.
    const Bytes program = program_frame(1, 0x80, 0x08000000, 4, complement_of_sum(b4));
    FaultRule by_command, by_index;
    // The conditions of a rule must all hold. Step 2 has sequence number 1 but is a data block, so
    // it passes untouched and does not use up one of the two times.
    ASSERT_TRUE(parse_fault_rule("wrong-code@program,seq=1,times=2", &by_command));
    // With times=2 the request index is where the rule begins to apply, so it covers requests 6
    // and 7.
    ASSERT_TRUE(parse_fault_rule("no-reply@request=6,times=2", &by_index));
    emulator.add_fault(by_command);
    emulator.add_fault(by_index);
    // The repeated blocks put the segment back in the staging area before each new program
    // request. Steps 4 and 5 both carry number 1 and are both accepted, so the device allows a
    // number to be repeated.
    const std::vector<Step> steps = {
        {data_block_frame(0, 4, 0, b4), 5},                              // 0: not a program
        {program, 6},                                                    // 1: refused once
        {data_block_frame(1, 4, 0, b4), 5},                              // 2: seq 1, but a data block
        {program, 6},                                                    // 3: refused twice
        {data_block_frame(1, 4, 0, b4), 5},                              // 4
        {program, 5},                                                    // 5: the command rule is spent
        {data_block_frame(2, 4, 0, b4), 0},                              // 6: the index rule
        {data_block_frame(2, 4, 0, b4), 0},                              // 7: ... and the one after it
        {program_frame(3, 0, 0x08000000, 4, complement_of_sum(b4)), 5},  // 8: spent
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        const Bytes reply = exchange(steps[i].request, 10, steps[i].code == 0 ? 300 : 1000);
        if (steps[i].code == 0) {
            EXPECT_TRUE(reply.empty());
        } else {
            ASSERT_EQ(reply.size(), 10u);
            EXPECT_EQ(reply[8], steps[i].code);
        }
    }
}

TEST(FaultRuleText, ParsesTheDocumentedForms) {
    struct Case {
        const char* text;
        FaultKind kind;
        uint32_t value;
        int64_t request;
        int command;
        int sequence;
        uint32_t times;
    };
    // In a parsed rule -1 means that any request, command or sequence number matches, and times 0
    // means without end. Without a times part a rule applies once. A value that is left out is
    // stored as 0, and numbers may be written in hexadecimal, so 0x10 gives 16.
    const Case cases[] = {
        {"no-reply@request=5", FaultKind::NoReply, 0, 5, -1, -1, 1},
        {"wrong-code@program,seq=3,times=10", FaultKind::WrongCode, 0, -1, CMD_PROGRAM, 3, 10},
        {"delay=600@request=0", FaultKind::Delay, 600, 0, -1, -1, 1},
        {"no-reply@any,always", FaultKind::NoReply, 0, -1, -1, -1, 0},
        {"wrong-seq=2@data,seq=255", FaultKind::WrongSequence, 2, -1, CMD_DATA_BLOCK, 255, 1},
        {"bad-check@request=0x10", FaultKind::BadHeaderCheck, 0, 16, -1, -1, 1},
        {"noise=3@data", FaultKind::Noise, 3, -1, CMD_DATA_BLOCK, -1, 1},
        {"split=20@program", FaultKind::SplitReply, 20, -1, CMD_PROGRAM, -1, 1},
        {"long=129@seq=7", FaultKind::LongPayload, 129, -1, -1, 7, 1},
        {"close@request=3", FaultKind::CloseLine, 0, 3, -1, -1, 1},
        {"trickle@any,always", FaultKind::Trickle, 0, -1, -1, -1, 0},
        {"endless-reply=90@request=0", FaultKind::EndlessReply, 90, 0, -1, -1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        FaultRule rule;
        std::string error;
        ASSERT_TRUE(parse_fault_rule(c.text, &rule, &error)) << error;
        EXPECT_EQ(rule.kind, c.kind);
        EXPECT_EQ(rule.value, c.value);
        EXPECT_EQ(rule.request, c.request);
        EXPECT_EQ(rule.command, c.command);
        EXPECT_EQ(rule.sequence, c.sequence);
        EXPECT_EQ(rule.times, c.times);
        FaultRule again;
        // Formats the rule, parses that text and formats it again. Both texts must agree, so
        // nothing of the rule is lost on the way, even where the text differs from the one first
        // parsed.
        ASSERT_TRUE(parse_fault_rule(format_fault_rule(rule), &again)) << format_fault_rule(rule);
        EXPECT_EQ(format_fault_rule(again), format_fault_rule(rule));
    }
    // Among these are values just out of range (256 for a code or a sequence number), a value for
    // a kind that takes none, a zero delay, and the numbers -1 and 0 that stand for any request
    // and always inside a rule but may not be written in the text.
    for (const char* text :
         {"", "@", "slow@any", "no-reply=5@any", "delay=@any", "delay=abc", "delay=-1", "delay=0@any",
          "wrong-code=256@any", "no-reply@", "no-reply@seq=256", "no-reply@times=0", "no-reply@request=-1",
          "no-reply@any,,data", "no-reply@program,sometimes", "close", "delay=600"}) {
        SCOPED_TRACE(text);
        FaultRule rule;
        // A mark to show that a failed parse leaves the caller's rule untouched.
        rule.value = 77;
        std::string error;
        EXPECT_FALSE(parse_fault_rule(text, &rule, &error));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(rule.value, 77u);
    }
    // A rule without a match would hit only the first request: refused, with the way to say it.
    FaultRule rule;
    std::string error;
    EXPECT_FALSE(parse_fault_rule("no-reply", &rule, &error));
    EXPECT_NE(error.find("no-reply@request=0 or no-reply@any,always"), std::string::npos) << error;
}

// errno of an open of `path` by a user who is not root (0 when it opened):
// from a child that becomes user 65534 when the test runs as root.
int open_error_as_other_user(const std::string& path) {
    const pid_t child = fork();
    if (child == 0) {
        // An exclusive claim does not stop root, so a test run as root has to give up its rights
        // first. The groups go before the user, because after setuid the process may no longer
        // change them. Exit status 255 marks a failure of this step.
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(255);
        const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        // The exit status carries the error number to the parent. _exit ends the child without
        // running the exit handlers it inherited from the test program.
        _exit(fd >= 0 ? 0 : errno);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A host that opens the line, claims it for exclusive use as the library
// does, closes a second descriptor of its own (a close the emulator sees
// while the claim is held) and keeps the line until killed.
pid_t start_claiming_host(const std::string& path) {
    // The pipe makes the parent wait until the claim is in place, so no sleep of a guessed length
    // is needed.
    int ready[2];
    if (pipe(ready) != 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
        const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
        // Opened before the claim is made, because afterwards a second open by a user other than
        // root would fail with EBUSY.
        const int other = ::open(path.c_str(), O_RDWR | O_NOCTTY);
        const bool ok = fd >= 0 && other >= 0 && ioctl(fd, TIOCEXCL) == 0 && ::close(other) == 0;
        (void)!::write(ready[1], ok ? "y" : "n", 1);
        // Keeps the claimed descriptor open until a signal ends the process. The normal path never
        // reaches the exit below.
        pause();
        _exit(0);
    }
    char answer = 'n';
    // With the parent's copy of the write end closed, the read returns end of file if the child
    // dies before it answers, instead of waiting for ever.
    close(ready[1]);
    const bool ok = ::read(ready[0], &answer, 1) == 1 && answer == 'y';
    close(ready[0]);
    return ok ? child : -1;
}

// A real port drops an exclusive claim at its last close; a pseudo-terminal
// keeps it while its master is open, so a host killed while it held the line
// would lock out every later user who is not root. The emulator gives the
// claim back once nobody has the line open, and keeps it while someone does.
TEST_F(EmulatorTest, GivesBackTheClaimOfAKilledHost) {
    // The fixture's own host also has the line open, and the emulator gives a claim back only when
    // nobody has. It has to go before the test begins.
    host.reset();
    const std::string path = emulator.slave_path();
    // Opens the device file to every user. Otherwise the other user would be refused for lack of
    // permission, and that would hide whether the claim is there. The open below confirms that it
    // works before any claim is made.
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    ASSERT_EQ(open_error_as_other_user(path), 0);

    const pid_t claimer = start_claiming_host(path);
    ASSERT_GT(claimer, 0);
    // The close it made while holding the claim must not take the claim away.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(open_error_as_other_user(path), EBUSY);

    kill(claimer, SIGKILL);
    // Reaps the child. Its descriptors are closed by the time this returns, so from here on nobody
    // has the line open.
    waitpid(claimer, nullptr, 0);
    int error = -1;
    // The claim is given back some time after the last close, so the open is tried up to 100 times
    // with 20 ms between tries. The starting value -1 makes sure that it is tried at least once.
    for (int i = 0; i < 100 && error != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        error = open_error_as_other_user(path);
    }
    EXPECT_EQ(error, 0) << "the claim of the killed host stayed: " << std::strerror(error);

    // And the line still serves.
    host.reset(new HostLine(path));
    ASSERT_TRUE(host->ok());
    EXPECT_EQ(exchange(data_block_frame(0, 2, 0, {1, 2})), ack(0));
}

TEST_F(EmulatorTest, PacedLineHoldsRequestsForTheirLineTime) {
    EmulatorOptions options;
    options.pace = true;
    start(options);
    // The largest block a request can carry: 8 header bytes, 12 bytes of fields and 1488 of data
    // make 1508 bytes on the line.
    const Bytes request = data_block_frame(0, 1488, 0, Bytes(1488, 0x11));
    EXPECT_EQ(exchange(request), ack(0));
    const RequestRecord record = emulator.log().at(0);
    // 1508 bytes take 130.9 ms at 115200 8N1 before the request is whole, and
    // the last of the ten reply bytes is whole ten byte-times after the reply starts.
    EXPECT_GE(record.received_us - record.first_byte_us, uint64_t(1508 * LINE_BYTE_US));
    EXPECT_GE(record.reply_start_us, record.received_us);
    EXPECT_GE(record.reply_us - record.reply_start_us, uint64_t(10 * LINE_BYTE_US));
}

// A device that answers a set time after a request reached it: on a paced
// line the delay counts from the request's last byte, not from its first.
TEST_F(EmulatorTest, DelayCountsFromTheRequestsLastByte) {
    EmulatorOptions options;
    options.pace = true;
    FaultRule rule;
    ASSERT_TRUE(parse_fault_rule("delay=200@request=0", &rule));
    options.faults.push_back(rule);
    start(options);
    EXPECT_EQ(exchange(data_block_frame(0, 1488, 0, Bytes(1488, 0x22))), ack(0));
    const RequestRecord record = emulator.log().at(0);
    EXPECT_GE(record.received_us - record.first_byte_us, uint64_t(1508 * LINE_BYTE_US));
    EXPECT_GE(record.reply_start_us - record.received_us, 200000u);
    EXPECT_LT(record.reply_start_us - record.received_us, 250000u);  // generous: a shared machine
}

TEST_F(EmulatorTest, DumpsMemoryAndLog) {
    // The data holds the sync byte and the XON and XOFF codes. They must reach the dump unchanged,
    // neither taken as a new frame nor eaten by flow control.
    EXPECT_EQ(exchange(data_block_frame(0, 3, 0, {0xA5, 0x11, 0x13})), ack(0));
    EXPECT_EQ(exchange(program_frame(1, 0, 0x03000000, 3, complement_of_sum({0xA5, 0x11, 0x13}))), ack(1));
    // A writable array, because mkdtemp replaces the X characters in place with the name it has
    // chosen.
    char directory[] = "/tmp/comflash-emulator-test-XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    const std::string dump = std::string(directory) + "/memory";
    const std::string log_path = std::string(directory) + "/log.jsonl";
    ASSERT_TRUE(emulator.dump_memory(dump));
    ASSERT_TRUE(emulator.write_log(log_path));

    // Each region becomes a file named after its target address in eight hexadecimal digits.
    std::ifstream region(dump + "/03000000.bin", std::ios::binary);
    EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(region), {}), (Bytes{0xA5, 0x11, 0x13}));
    std::ifstream log_file(log_path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(log_file, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u);
    // The line must begin with this text; the fields after the verdict are left open. The payload
    // length 15 is 12 bytes of fields and 3 of data, and 67108864 is the staging base 0x04000000
    // in decimal.
    EXPECT_EQ(lines[0].find("{\"index\":0,\"frame_type\":2,\"command\":1,\"sequence\":0,\"payload_length\":15,"
                            "\"segment_length\":3,\"block_length\":3,\"staging_address\":67108864,\"verdict\":5,"),
              0u)
        << lines[0];
    // 50331648 is the target address 0x03000000 in decimal. The flags stand in a field of their
    // own, apart from the command.
    EXPECT_NE(lines[1].find("\"flags\":0,\"target_address\":50331648,\"length\":3,"), std::string::npos) << lines[1];
    // rmdir removes only empty directories, so the files go first and the outer directory last.
    std::remove((dump + "/03000000.bin").c_str());
    rmdir(dump.c_str());
    std::remove(log_path.c_str());
    rmdir(directory);
}

// Whatever is planted under a dump's name, nothing but a regular file in the
// dump folder is ever written.
TEST_F(EmulatorTest, DumpNeverWritesThroughALinkOrIntoASpecialFile) {
    EXPECT_EQ(exchange(data_block_frame(0, 3, 0, {0xA5, 0x11, 0x13})), ack(0));
    EXPECT_EQ(exchange(program_frame(1, 0, 0x03000000, 3, complement_of_sum({0xA5, 0x11, 0x13}))), ack(1));
    char directory[] = "/tmp/comflash-emulator-dump-XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    const std::string dir = directory;
    const std::string victim = dir + "/victim", dump = dir + "/memory", planted = dump + "/03000000.bin";
    // The dump folder is made beforehand so that something can be planted under the file's name
    // before the emulator writes there.
    ASSERT_EQ(mkdir(dump.c_str(), 0700), 0);
    const struct {
        const char* name;
        std::function<int()> plant;
        const char* said;
    } cases[] = {
        {"link to a file", [&] { return symlink(victim.c_str(), planted.c_str()); }, "symbolic link"},
        {"dangling link", [&] { return symlink((dir + "/nothing").c_str(), planted.c_str()); }, "symbolic link"},
        {"FIFO", [&] { return mkfifo(planted.c_str(), 0600); }, "not a regular file"},
        {"directory", [&] { return mkdir(planted.c_str(), 0700); }, "not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        { std::ofstream(victim) << "keep"; }
        ASSERT_EQ(c.plant(), 0);
        std::string error;
        EXPECT_FALSE(emulator.dump_memory(dump, &error));
        EXPECT_NE(error.find(c.said), std::string::npos) << error;
        std::ifstream kept(victim);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep");
        // Creating a file through the dangling link would bring its target into being, so the
        // target must still be missing.
        EXPECT_NE(access((dir + "/nothing").c_str(), F_OK), 0);
        // rmdir succeeds only for the planted directory. The links and the FIFO are removed by the
        // second call, which deletes a link itself and not the file it points to.
        if (rmdir(planted.c_str()) != 0) std::remove(planted.c_str());
    }
    // With nothing in the way the dump is written, and a trailing slash makes no double one.
    std::string error;
    ASSERT_TRUE(emulator.dump_memory(dump + "/", &error)) << error;
    std::ifstream region(planted, std::ios::binary);
    EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(region), {}), (Bytes{0xA5, 0x11, 0x13}));
    std::remove(planted.c_str());
    std::remove(victim.c_str());
    rmdir(dump.c_str());
    rmdir(directory);
}

// The standalone program: PTY line first, the exchange, dumps at stdin EOF.
TEST(EmulatorProgram, ServesALineUntilStdinEnds) {
    char directory[] = "/tmp/comflash-emulator-program-XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    const std::string dir = directory;
    const std::string command = std::string(COMFLASH_EMULATOR_PROGRAM) + " --fault wrong-code@request=0 --dump " + dir +
                                "/memory --log " + dir + "/log.jsonl";
    // One pipe becomes the program's standard input, whose end tells it to stop, and the other its
    // standard output, on which it reports the line.
    int to_child[2], from_child[2];
    ASSERT_EQ(pipe(to_child), 0);
    ASSERT_EQ(pipe(from_child), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(to_child[0], 0);
        dup2(from_child[1], 1);
        // After dup2 the child needs none of the original ends. Its copy of to_child[1] matters
        // most: if it stayed open, the program would hold its own input open and never see it end.
        for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) close(fd);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(to_child[0]);
    // Only the child may keep this end open, so that the loop reading the first line ends if the
    // program dies before it prints anything.
    close(from_child[1]);
    std::string first_line;
    char c;
    while (read(from_child[0], &c, 1) == 1 && c != '\n') first_line += c;
    ASSERT_EQ(first_line.compare(0, 4, "PTY "), 0) << first_line;
    {
        // The path follows the four characters of the PTY prefix. The inner block closes the
        // host's end of the line before the program is told to stop.
        HostLine line(first_line.substr(4));
        ASSERT_TRUE(line.ok());
        const Bytes block = data_block_frame(0, 2, 0, {7, 8});
        ASSERT_TRUE(line.send(block));
        const Bytes refused = line.receive(10);
        ASSERT_EQ(refused.size(), 10u);
        // The fault on request 0 turns the acknowledgement into code 6. The block is then sent
        // again with the same number and accepted, as a real host would retry.
        EXPECT_EQ(refused[8], 6);
        ASSERT_TRUE(line.send(block));
        EXPECT_EQ(line.receive(10), ack(0));
        ASSERT_TRUE(line.send(program_frame(1, 0, 0x03000000, 2, complement_of_sum({7, 8}))));
        EXPECT_EQ(line.receive(10), ack(1));
    }
    // Closes the last write end of the program's input, which is the signal to write the dump and
    // the log and leave.
    close(to_child[1]);
    int status = 0;
    // The dump and the log are complete only once the program has ended, so they are read after
    // this wait. Its output pipe stays open until then, so a late line of output cannot fail on a
    // closed pipe.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    close(from_child[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    std::ifstream region(dir + "/memory/03000000.bin", std::ios::binary);
    EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(region), {}), (Bytes{7, 8}));
    std::ifstream log_file(dir + "/log.jsonl");
    size_t lines = 0;
    for (std::string line; std::getline(log_file, line);) ++lines;
    // The refused block, its repetition and the program request make three records. The request
    // hit by the fault is logged like the others.
    EXPECT_EQ(lines, 3u);
    std::remove((dir + "/memory/03000000.bin").c_str());
    rmdir((dir + "/memory").c_str());
    std::remove((dir + "/log.jsonl").c_str());
    rmdir(directory);
}

// The option set both front ends share: what the typed options become.
TEST(EmulatorCommandLineOptions, BecomeTheEmulatorsOptions) {
    EmulatorCommandLine line;
    CLI::App app{"test", "test"};
    add_emulator_options(app, line);
    add_waiting_input_option(app, line);
    app.parse("--waiting-input=a500 --pace --fault delay=5@any,always --tty /dev/ttyS9 --fault no-reply@request=2 "
              "--log l --dump d",
              false);
    EmulatorOptions options;
    std::string error;
    ASSERT_TRUE(emulator_options_from(line, &options, &error)) << error;
    EXPECT_TRUE(options.pace);
    EXPECT_EQ(options.tty_path, "/dev/ttyS9");
    EXPECT_EQ(options.waiting_input, (std::vector<uint8_t>{0xA5, 0x00}));
    ASSERT_EQ(options.faults.size(), 2u);
    EXPECT_EQ(format_fault_rule(options.faults[0]), "delay=5@always");
    EXPECT_EQ(format_fault_rule(options.faults[1]), "no-reply@request=2");
    EXPECT_EQ(line.dump_directory, "d");
    EXPECT_EQ(line.log_path, "l");

    line.faults = {"no-reply"};
    EXPECT_FALSE(emulator_options_from(line, &options, &error));
    EXPECT_EQ(error.find("--fault no-reply: no '@MATCH'"), 0u) << error;
}

// The standalone program's usage errors name the option and exit with 2; --help exits with 0.
TEST(EmulatorProgram, UsageErrorsNameTheOption) {
    const struct {
        const char* arguments;
        int status;
        const char* said;
    } cases[] = {
        {"--help", 0, "--waiting-input HEX"},
        {"--bogus", 2, "--bogus"},
        {"--fault nope@any", 2, "--fault nope@any: unknown fault kind 'nope'"},
        {"--waiting-input a5f", 2, "--waiting-input: 'a5f' is not an even"},
        {"--dump", 2, "--dump"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        const std::string command = std::string(COMFLASH_EMULATOR_PROGRAM) + " " + c.arguments + " 2>&1 </dev/null";
        FILE* output = popen(command.c_str(), "r");
        ASSERT_NE(output, nullptr);
        std::string text;
        char chunk[512];
        while (size_t n = std::fread(chunk, 1, sizeof chunk, output)) text.append(chunk, n);
        const int status = pclose(output);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << status;
        EXPECT_NE(text.find(c.said), std::string::npos) << text;
    }
}

TEST(EmulatorOptionsText, WaitingInputAndDeviceFaultRules) {
    std::vector<uint8_t> bytes = {9};
    EXPECT_TRUE(parse_waiting_input("a5Ff00", &bytes));
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0xA5, 0xFF, 0x00}));
    for (const char* bad : {"", "a", "a5f", "0x12", "zz", "a5 f"}) {
        std::vector<uint8_t> kept = {9};
        EXPECT_FALSE(parse_waiting_input(bad, &kept)) << bad;
        EXPECT_EQ(kept, std::vector<uint8_t>{9});
    }

    uint32_t number = 0;
    FaultRule rule;
    std::string error;
    ASSERT_TRUE(parse_device_fault_rule("2:wrong-code=7@program", 3, &number, &rule, &error));
    EXPECT_EQ(number, 2u);
    EXPECT_EQ(format_fault_rule(rule), "wrong-code=7@program");
    for (const char* bad : {"4:no-reply@any", "0:no-reply@any", ":no-reply@any", "x:no-reply@any", "no-reply@any"}) {
        EXPECT_FALSE(parse_device_fault_rule(bad, 3, &number, &rule, &error)) << bad;
        EXPECT_EQ(error, "expected N:RULE with N from 1 to 3, the device of the cycle");
    }
    EXPECT_FALSE(parse_device_fault_rule("1:bogus@any", 3, &number, &rule, &error));
    EXPECT_EQ(error, "unknown fault kind 'bogus'");
}

// receive(): the request reader without a line, whatever pieces the bytes come in.
TEST(EmulatorReceive, HandlesRequestsFedInPieces) {
    // A program request of an empty segment: acknowledged with nothing staged.
    std::vector<uint8_t> frame = {FRAME_SYNC, FRAME_TYPE_TRANSFER, 0, 0, 0, PROGRAM_PAYLOAD, 0, 0};
    unsigned sum = 0;
    for (size_t i = 1; i <= 6; ++i) sum += frame[i];
    frame[7] = uint8_t(~sum);
    const uint8_t payload[PROGRAM_PAYLOAD] = {CMD_PROGRAM, 0, 0,    0,    0,    0x08, 0,    0, 0, 0, 0,
                                              0,           0, 0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0x08};
    frame.insert(frame.end(), payload, payload + PROGRAM_PAYLOAD);
    const std::vector<uint8_t> line = {0x13, 0x00};  // noise before it
    DeviceEmulator device;
    std::vector<uint8_t> replies;
    EXPECT_TRUE(device.receive(line.data(), line.size(), &replies));
    for (uint8_t byte : frame) EXPECT_TRUE(device.receive(&byte, 1, &replies));
    ASSERT_EQ(device.log().size(), 1u);
    EXPECT_EQ(device.log()[0].verdict, REPLY_ACK);
    EXPECT_EQ(device.line_stats().bytes_dropped, 2u);
    EXPECT_EQ(device.downloads_completed(), 1u);
    ASSERT_EQ(replies.size(), FRAME_HEADER_LENGTH + 2);
    EXPECT_EQ(replies[8], REPLY_ACK);
    EXPECT_EQ(replies[9], 0);
}

}  // namespace
}  // namespace comflash::emulator
