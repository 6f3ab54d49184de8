// The exported functions as a host sees them: through the built shared
// library (libcomflash.so natively, comflash.dll under Wine).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "comflash.h"

namespace {

std::vector<uint8_t> valid_image() {
    std::vector<uint8_t> image(64, 0);
    image[4] = 64;
    for (int i = 0; i < 8; ++i) image[20 + i] = uint8_t(0xA0 + i);
    uint32_t sum = 0;
    for (size_t w = 0; w < 16; ++w) {
        if (w == 2) continue;
        uint32_t v;
        std::memcpy(&v, &image[4 * w], 4);
        sum += v;
    }
    std::memcpy(&image[8], &sum, 4);
    return image;
}

void COMFLASH_CALL never_called(uintptr_t, uint32_t) { ADD_FAILURE() << "completion of a refused download"; }

TEST(GetFwinfo, ArgumentsAreCheckedBeforeTheImage) {
    std::vector<uint8_t> image = valid_image();
    uint8_t info[8];
    std::memset(info, 0xEE, sizeof info);
    EXPECT_EQ(get_fwinfo(nullptr, 64, info), RESULT_INVALID_ARGUMENT);
    EXPECT_EQ(get_fwinfo(image.data(), 0, info), RESULT_INVALID_ARGUMENT);
    EXPECT_EQ(get_fwinfo(image.data(), 64, nullptr), RESULT_INVALID_ARGUMENT);
    // A null output is refused without the image being read at all.
    EXPECT_EQ(get_fwinfo(reinterpret_cast<const uint8_t*>(uintptr_t(16)), 64, nullptr), RESULT_INVALID_ARGUMENT);
    for (uint8_t byte : info) EXPECT_EQ(byte, 0xEE);
}

TEST(GetFwinfo, ReturnsTheRecordOrRefusesTheImage) {
    std::vector<uint8_t> image = valid_image();
    uint8_t info[8];
    ASSERT_EQ(get_fwinfo(image.data(), 64, info), RESULT_OK);
    const uint8_t expected[8] = {0xA4, 0xA5, 0xA6, 0xA7, 0xA0, 0xA1, 0xA2, 0xA3};
    EXPECT_EQ(0, std::memcmp(info, expected, 8));

    std::memset(info, 0x5A, sizeof info);
    EXPECT_EQ(get_fwinfo(image.data(), 55, info), RESULT_INVALID_IMAGE);
    image[30] ^= 1;
    EXPECT_EQ(get_fwinfo(image.data(), 64, info), RESULT_INVALID_IMAGE);
    for (uint8_t byte : info) EXPECT_EQ(byte, 0x5A);
}

TEST(StartDownload, RefusesBeforeTouchingAPort) {
    std::vector<uint8_t> image = valid_image();
    uint32_t estimate = 0xDEAD;
    struct Case {
        uint8_t port;
        const uint8_t* image;
        uint32_t length;
        CompletionCallback completion;
        uint32_t expected;
    } const cases[] = {
        {0, image.data(), 64, never_called, RESULT_INVALID_ARGUMENT},
        {7, nullptr, 64, never_called, RESULT_INVALID_ARGUMENT},
        {7, image.data(), 0, never_called, RESULT_INVALID_ARGUMENT},
        {7, image.data(), 64, nullptr, RESULT_INVALID_ARGUMENT},
        {7, image.data(), 63, never_called, RESULT_INVALID_IMAGE},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(start_download(c.port, c.image, c.length, c.completion, 0, &estimate), c.expected);
    }
    EXPECT_EQ(estimate, 0xDEADu);
}

// No download is accepted in this suite: the library shows none and has
// nothing to cancel.
TEST(StatusAndCancel, ShowNoDownloadAndNothingToCancel) {
    EXPECT_EQ(get_download_status(nullptr), RESULT_INVALID_ARGUMENT);
    DownloadStatus s;
    s.size = sizeof s;
    ASSERT_EQ(get_download_status(&s), RESULT_OK);
    EXPECT_EQ(s.state, DOWNLOAD_STATE_NONE);
    EXPECT_EQ(s.segment, DOWNLOAD_SEGMENT_NONE);
    for (uint32_t figure :
         {s.result, s.segments_programmed, s.bytes_done, s.bytes_total, s.attempt, s.failed_attempts, s.last_failure}) {
        EXPECT_EQ(figure, 0u);
    }
    EXPECT_EQ(cancel_download(), RESULT_INVALID_ARGUMENT);
}

// The record only grows: any size from the first version's (40 bytes) up is
// taken, min(size, the library's own) bytes are filled and `size` says how
// many; the bytes past them, and a record below 40 bytes, are left alone.
TEST(StatusAndCancel, StatusRecordOfAnySizeFromTheFirstVersionsUp) {
    constexpr uint32_t own = sizeof(DownloadStatus);
    static_assert(DOWNLOAD_STATUS_SIZE_V1 == 40, "the first version's record");
    const struct {
        uint32_t size;
        uint32_t result;
        uint32_t filled;  // what `size` reads afterwards
    } cases[] = {
        {0, RESULT_INVALID_ARGUMENT, 0},
        {1, RESULT_INVALID_ARGUMENT, 1},
        {DOWNLOAD_STATUS_SIZE_V1 - 4, RESULT_INVALID_ARGUMENT, DOWNLOAD_STATUS_SIZE_V1 - 4},
        {DOWNLOAD_STATUS_SIZE_V1 - 1, RESULT_INVALID_ARGUMENT, DOWNLOAD_STATUS_SIZE_V1 - 1},
        {DOWNLOAD_STATUS_SIZE_V1, RESULT_OK, DOWNLOAD_STATUS_SIZE_V1},
        {own + 1, RESULT_OK, own},  // a newer host's record, not a multiple of four
        {own + 4, RESULT_OK, own},
        {own + 24, RESULT_OK, own},
    };
    for (const auto& c : cases) {
        alignas(DownloadStatus) uint8_t bytes[128];
        std::memset(bytes, 0xEE, sizeof bytes);
        std::memcpy(bytes, &c.size, sizeof c.size);
        DownloadStatus* status = reinterpret_cast<DownloadStatus*>(bytes);
        EXPECT_EQ(get_download_status(status), c.result) << c.size;
        EXPECT_EQ(status->size, c.filled) << c.size;
        const size_t written = c.result == RESULT_OK ? c.filled : sizeof c.size;
        for (size_t i = written; i < sizeof bytes; ++i) {
            ASSERT_EQ(bytes[i], 0xEE) << "byte " << i << " past the " << written << " filled, size " << c.size;
        }
        if (c.result == RESULT_OK) {
            EXPECT_EQ(status->state, DOWNLOAD_STATE_NONE) << c.size;
            EXPECT_EQ(status->segment, DOWNLOAD_SEGMENT_NONE) << c.size;
            EXPECT_EQ(status->last_failure, 0u) << c.size;
        }
    }
}

}  // namespace
