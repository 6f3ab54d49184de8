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

// No download is accepted in this suite: the library shows none, whatever
// record the caller passes, and has nothing to cancel.
TEST(StatusAndCancel, ShowNoDownloadAndRefuseABadRecord) {
    EXPECT_EQ(get_download_status(nullptr), RESULT_INVALID_ARGUMENT);
    for (uint32_t size : {0u, 1u, uint32_t(sizeof(DownloadStatus) - 1)}) {
        DownloadStatus status;
        std::memset(&status, 0xEE, sizeof status);
        status.size = size;
        EXPECT_EQ(get_download_status(&status), RESULT_INVALID_ARGUMENT) << size;
        EXPECT_EQ(status.size, size);
        EXPECT_EQ(status.state, 0xEEEEEEEEu) << "a refused record is left alone";
    }

    // A caller's larger record: the fields are written, the rest and its size left alone.
    struct {
        DownloadStatus status;
        uint32_t beyond;
    } larger;
    std::memset(&larger, 0xEE, sizeof larger);
    larger.status.size = sizeof larger;
    ASSERT_EQ(get_download_status(&larger.status), RESULT_OK);
    EXPECT_EQ(larger.status.size, sizeof larger);
    EXPECT_EQ(larger.beyond, 0xEEEEEEEEu);
    const DownloadStatus& s = larger.status;
    EXPECT_EQ(s.state, DOWNLOAD_STATE_NONE);
    EXPECT_EQ(s.segment, DOWNLOAD_SEGMENT_NONE);
    for (uint32_t figure :
         {s.result, s.segments_programmed, s.bytes_done, s.bytes_total, s.attempt, s.failed_attempts, s.last_failure}) {
        EXPECT_EQ(figure, 0u);
    }

    EXPECT_EQ(cancel_download(), RESULT_INVALID_ARGUMENT);
}

}  // namespace
