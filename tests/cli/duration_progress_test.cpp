// The line-time model, the progress the status readings give, and the
// terminal line that fits its width.
#include <gtest/gtest.h>

#include "duration_model.h"
#include "engine/download_estimate.h"
#include "flash/line_fit.h"
#include "flash/progress.h"
#include "text_format.h"

namespace comflash::tool {
namespace {

TEST(DurationModel, SmallImageMatchesTheHandComputedFigure) {
    // Entry 0: 100 bytes, 1 block: (20 + 100) + 10, program 30 + 10  -> 170
    // Entry 1: 3000 bytes, 3 blocks: 3000 + 3 * 30, program 40       -> 3130
    // Entry 2: empty: program 40                                     -> 40
    // 3340 bytes * 10 bits / 115200 baud = 289.93056 ms; 7 exchanges of
    // 0.4 ms turnaround = 2.8 ms; plus 3 pauses of 1000 ms.
    const std::array<uint32_t, 3> lengths = {100, 3000, 0};
    EXPECT_EQ(line_bytes(lengths), 3340u);
    EXPECT_EQ(line_time_us(lengths), 289931u);
    EXPECT_EQ(exchange_count(lengths), 7u);
    EXPECT_EQ(model_duration_ms(lengths), 3293u);
}

TEST(DurationModel, OneTurnaroundPerExchange) {
    // A block more is one exchange more; a segment is its blocks and its program request.
    EXPECT_EQ(exchange_count({0, 0, 0}), 3u);
    EXPECT_EQ(exchange_count({1488, 0, 0}), 4u);
    EXPECT_EQ(exchange_count({1489, 1, 0}), 6u);
    // 100 whole blocks: 148800 + 100 * 30 + 120 = 151920 bytes = 13187.5 ms on
    // the line; 103 exchanges of 0.4 ms = 41.2 ms; plus 3 pauses of 1000 ms.
    EXPECT_EQ(model_duration_ms({148800, 0, 0}), 16229u);
}

TEST(DurationModel, CountsOneBlockPer1488Bytes) {
    // Each extra block adds its 20-byte request header and 10-byte reply.
    EXPECT_EQ(line_bytes({1488, 0, 0}) - line_bytes({0, 0, 0}), 1488u + 30u);
    EXPECT_EQ(line_bytes({1489, 0, 0}) - line_bytes({0, 0, 0}), 1489u + 60u);
    EXPECT_EQ(line_bytes({0, 0, 0}), 120u);  // three program exchanges
}

TEST(DurationModel, LargestImageDoesNotOverflow) {
    const std::array<uint32_t, 3> lengths = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
    const uint64_t blocks = (0xFFFFFFFFull + 1487) / 1488;
    EXPECT_EQ(line_bytes(lengths), 3 * (0xFFFFFFFFull + blocks * 30 + 40));
    EXPECT_EQ(exchange_count(lengths), 3 * (blocks + 1));
    EXPECT_GT(model_duration_ms(lengths), 3ull * 0xFFFFFFFFull * 10 / 115200);
}

TEST(DurationModel, LibraryEstimateAndTheLongerOfTheTwo) {
    EXPECT_EQ(download_estimate_seconds(11519), 5u);
    EXPECT_EQ(download_estimate_seconds(11520), 6u);
    EXPECT_EQ(download_estimate_seconds(1000000), 91u);
    EXPECT_EQ(download_estimate_seconds(0xFFFFFFFFu), 372832u);
    EXPECT_EQ(expected_duration_ms(5, 3290), 5000u);
    EXPECT_EQ(expected_duration_ms(5, 7001), 7001u);
}

TEST(DurationModel, BlockEndsAndPausesToCome) {
    EXPECT_EQ(next_block_end(3000, 0), 1488u);
    EXPECT_EQ(next_block_end(3000, 1488), 2976u);
    EXPECT_EQ(next_block_end(3000, 2976), 3000u);
    EXPECT_EQ(next_block_end(3000, 3000), 3000u);  // every block acknowledged
    EXPECT_EQ(next_block_end(0, 0), 0u);
    EXPECT_EQ(pauses_to_come_ms(0, std::nullopt), 3000u);
    EXPECT_EQ(pauses_to_come_ms(1, 250), 2750u);  // 750 ms of this pause, then two more
    EXPECT_EQ(pauses_to_come_ms(3, 1200), 0u);
    EXPECT_EQ(pauses_to_come_ms(7, std::nullopt), 0u);
    // 1488 payload bytes in 1518 bytes of line time and one turnaround.
    EXPECT_NEAR(model_block_rate_bytes_per_ms(), 1488.0 / (1518 / 11.52 + 0.4), 0.01);
}

// Status readings of a download of these segment lengths (by entry): entry
// 2 is sent first, in blocks of 1488, 1488 and 24 bytes.
class Readings : public ::testing::Test {
protected:
    ProgressTracker tracker{{100, 1489, 3000}};
    DownloadStatus s = running();

    static DownloadStatus running() {
        DownloadStatus status{};
        status.size = sizeof status;
        status.state = DOWNLOAD_STATE_RUNNING;
        status.segment = DOWNLOAD_SEGMENT_NONE;
        status.bytes_total = 4589;
        return status;
    }
    std::vector<FailedAttempt> at(uint64_t ms) { return tracker.update(s, ms); }
};

TEST_F(Readings, ASilentDeviceShowsNoProgressAndEveryRetryWithItsReason) {
    at(0);
    s.segment = 2;
    s.attempt = 1;
    for (uint64_t ms = 80; ms < 560; ms += 80) EXPECT_TRUE(at(ms).empty());
    EXPECT_EQ(tracker.shown_bytes(), 0u);
    s.failed_attempts = 1;
    s.last_failure = DOWNLOAD_FAILURE_NO_REPLY;
    const std::vector<FailedAttempt> first = at(560);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].segment, 2u);
    EXPECT_EQ(first[0].attempt, 1u);
    EXPECT_EQ(first[0].reason, DOWNLOAD_FAILURE_NO_REPLY);
    s.attempt = 2;
    EXPECT_TRUE(at(1100).empty());
    // Two attempts failed between readings: only the latest one's reason is known.
    s.attempt = 4;
    s.failed_attempts = 3;
    const std::vector<FailedAttempt> two = at(2200);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].attempt, 2u);
    EXPECT_FALSE(two[0].reason.has_value());
    EXPECT_EQ(two[1].attempt, 3u);
    EXPECT_EQ(two[1].failed_attempts, 3u);
    EXPECT_EQ(two[1].reason, DOWNLOAD_FAILURE_NO_REPLY);
    EXPECT_EQ(tracker.percent(), 0u);
    EXPECT_FALSE(tracker.eta_ms().has_value()) << "no rate measured on a silent line";
    EXPECT_FALSE(tracker.summary().device_answered);
    EXPECT_EQ(tracker.summary().failures[DOWNLOAD_FAILURE_NO_REPLY], 2u);
    EXPECT_EQ(tracker.summary().failures[0], 1u);
}

TEST_F(Readings, TheBarMovesOnTimeWithinABlockButNeverPastItsEnd) {
    ProgressTracker ten_blocks({100, 1489, 14880});
    s.bytes_total = 100 + 1489 + 14880;
    s.segment = 2;
    s.attempt = 1;
    ten_blocks.update(s, 0);
    EXPECT_EQ(ten_blocks.shown_bytes(), 0u) << "nothing acknowledged yet: no motion";
    // A block acknowledged every 100 ms, read every 50 ms.
    for (uint64_t ms = 50; ms <= 500; ms += 50) {
        s.bytes_done = uint32_t(ms / 100 * 1488);
        ten_blocks.update(s, ms);
    }
    ASSERT_TRUE(ten_blocks.rate_bytes_per_ms().has_value());
    EXPECT_DOUBLE_EQ(*ten_blocks.rate_bytes_per_ms(), 14.88);
    EXPECT_EQ(ten_blocks.shown_bytes(), 7440u);
    // 50 ms on: what that rate gives in 50 ms, the rate now measured over 550 ms.
    ten_blocks.update(s, 550);
    EXPECT_EQ(ten_blocks.shown_bytes(), 7440u + uint64_t(7440.0 / 550 * 50));
    ten_blocks.update(s, 700);  // a late acknowledgement: held at the end of the block on the line
    EXPECT_EQ(ten_blocks.shown_bytes(), 8928u);
    EXPECT_EQ(ten_blocks.percent(), 8928u * 100 / s.bytes_total);
    // The attempt fails: the bar holds what was acknowledged, then goes back with the new attempt.
    s.failed_attempts = 1;
    s.last_failure = DOWNLOAD_FAILURE_REFUSED;
    ten_blocks.update(s, 1200);
    EXPECT_EQ(ten_blocks.shown_bytes(), 7440u);
    EXPECT_TRUE(ten_blocks.summary().device_answered);
    s.attempt = 2;
    s.bytes_done = 0;
    ten_blocks.update(s, 1300);
    EXPECT_EQ(ten_blocks.shown_bytes(), 0u);
}

TEST_F(Readings, NeverAHundredBeforeTheCompletionAndTheEtaCountsThePauses) {
    s.segment = 2;
    s.attempt = 1;
    at(0);
    s.bytes_done = 3000;
    s.segments_programmed = 1;
    at(100);  // the whole segment and its program command in one reading: 30 bytes a ms
    ASSERT_TRUE(tracker.eta_ms().has_value());
    // 1589 bytes at 30 a ms, the 1000 ms pause under way (just begun) and two more.
    EXPECT_EQ(*tracker.eta_ms(), 1589u / 30 + 3000);
    at(600);  // half way through the pause; the bar does not move in it
    EXPECT_EQ(*tracker.eta_ms(), 1589u / 30 + 2500);
    EXPECT_EQ(tracker.shown_bytes(), 3000u);
    // The last segment programmed: every byte acknowledged, the last pause under way.
    s.segment = 0;
    s.bytes_done = 4589;
    s.segments_programmed = 3;
    at(3000);
    EXPECT_EQ(tracker.percent(), 99u);
    EXPECT_EQ(*tracker.eta_ms(), 1000u);
}

TEST_F(Readings, AttemptsAreCountedPerSegment) {
    s.segment = 2;
    s.attempt = 1;
    at(0);
    s.failed_attempts = 1;
    s.last_failure = DOWNLOAD_FAILURE_WRITE_FAILED;
    EXPECT_EQ(at(500).at(0).attempt, 1u);
    s.attempt = 2;
    s.bytes_done = 3000;
    s.segments_programmed = 1;
    at(1000);
    s.segment = 1;
    s.attempt = 1;
    at(2100);
    s.failed_attempts = 2;
    s.last_failure = DOWNLOAD_FAILURE_MALFORMED_REPLY;
    const std::vector<FailedAttempt> f = at(2700);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].segment, 1u);
    EXPECT_EQ(f[0].attempt, 1u) << "the first attempt at entry 1";
    EXPECT_EQ(f[0].failed_attempts, 2u);
    // A cancel fails the attempt under way, but is no retry.
    s.attempt = 2;
    at(3300);
    s.failed_attempts = 3;
    s.last_failure = DOWNLOAD_FAILURE_CANCELLED;
    s.state = DOWNLOAD_STATE_ENDED;
    EXPECT_TRUE(at(3400).empty());
}

TEST_F(Readings, EmptySegmentsCountBySegmentsProgrammed) {
    ProgressTracker empty({0, 0, 0});
    s.bytes_total = 0;
    s.segment = 1;
    s.attempt = 1;
    s.segments_programmed = 2;
    empty.update(s, 0);
    EXPECT_EQ(empty.percent(), 66u);
    s.segments_programmed = 3;
    s.segment = 0;
    empty.update(s, 100);
    EXPECT_EQ(empty.percent(), 99u);
}

TEST(StatusLine, DropsTheLeastImportantFieldsRatherThanWrap) {
    const std::vector<LineField> fields = {{"/dev/pts/12", 2, false}, {"", 8, true},           {"42%", 10, false},
                                           {"segment 2/3", 7, false}, {"retries 0", 6, false}, {"ETA 4.1 s", 5, false}};
    const std::string wide = fit_line(fields, 42, 200);
    EXPECT_EQ(wide, "/dev/pts/12  [############------------------]  42%  segment 2/3  retries 0  ETA 4.1 s");
    for (size_t width = 1; width <= wide.size(); ++width) {
        const std::string line = fit_line(fields, 42, width);
        EXPECT_LE(display_width(line), width) << line;
        EXPECT_EQ(line.find(std::string("42%").substr(0, width)), width >= 3 ? line.find("42%") : 0u)
            << "the percentage goes last: " << line;
    }
    // The bar narrows before any field goes; then the least important go first.
    EXPECT_EQ(fit_line(fields, 42, 71), "/dev/pts/12  [######----------]  42%  segment 2/3  retries 0  ETA 4.1 s");
    EXPECT_EQ(fit_line(fields, 42, 64), "[#########-------------]  42%  segment 2/3  retries 0  ETA 4.1 s");
    EXPECT_EQ(fit_line(fields, 42, 20), "[#####--------]  42%");
    EXPECT_EQ(fit_line(fields, 42, 16), "42%");
    EXPECT_EQ(display_width("/dev/\xC3\xA9"), 6u);
}

TEST(Progress, BarAndSeconds) {
    EXPECT_EQ(progress_bar(0, 10), "[----------]");
    EXPECT_EQ(progress_bar(55, 10), "[#####-----]");
    EXPECT_EQ(progress_bar(99, 10), "[#########-]");
    EXPECT_EQ(format_seconds(3290), "3.2 s");
    EXPECT_EQ(format_seconds(999), "0.9 s");
    EXPECT_EQ(format_seconds(61000), "61.0 s");
    EXPECT_EQ(format_bytes(1023), "1023 B");
    EXPECT_EQ(format_bytes(28160), "27.5 KiB");
    EXPECT_EQ(format_bytes(3250585), "3.1 MiB");
    EXPECT_EQ(segment_description(2), "segment 1/3 (entry 2, to 0x08000000)");
    EXPECT_EQ(segment_description(0), "segment 3/3 (entry 0, to 0x03000000)");
}

}  // namespace
}  // namespace comflash::tool
