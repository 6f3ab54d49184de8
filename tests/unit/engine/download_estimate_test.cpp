// The estimate start_download reports, down to the largest length a host can
// pass (start_download itself is checked with real images end to end).
#include "engine/download_estimate.h"

#include <gtest/gtest.h>

namespace comflash {
namespace {

TEST(DownloadEstimate, IsLengthOver11520PlusFiveAndNeverWraps) {
    struct Case {
        uint32_t length;
        uint32_t seconds;
    };
    for (const Case& c : {Case{0, 5}, Case{11519, 5}, Case{11520, 6}, Case{1000000, 91}, Case{0xFFFFFFFFu, 372832}}) {
        EXPECT_EQ(download_estimate_seconds(c.length), c.seconds) << c.length;
    }
}

}  // namespace
}  // namespace comflash
