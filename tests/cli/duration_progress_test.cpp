// The line-time model and the progress display.
#include <gtest/gtest.h>

#include "flash/duration_model.h"
#include "flash/progress.h"
#include "library/download_estimate.h"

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

TEST(Progress, NeverReaches100BeforeTheCompletion) {
    struct Case {
        uint64_t elapsed, expected;
        unsigned percent;
    };
    const Case cases[] = {
        {0, 5000, 0},      {2500, 5000, 50}, {4999, 5000, 99}, {5000, 5000, 99},
        {60000, 5000, 99}, {1, 0, 0},        {0, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(progress_percent(c.elapsed, c.expected), c.percent) << c.elapsed << "/" << c.expected;
    }
    EXPECT_EQ(progress_percent(UINT64_MAX / 50, UINT64_MAX / 25), 50u) << "no overflow in the ratio";
}

TEST(Progress, BarAndSeconds) {
    EXPECT_EQ(progress_bar(0, 10), "[----------]");
    EXPECT_EQ(progress_bar(55, 10), "[#####-----]");
    EXPECT_EQ(progress_bar(99, 10), "[#########-]");
    EXPECT_EQ(format_seconds(3290), "3.2 s");
    EXPECT_EQ(format_seconds(999), "0.9 s");
    EXPECT_EQ(format_seconds(61000), "61.0 s");
}

}  // namespace
}  // namespace comflash::tool
