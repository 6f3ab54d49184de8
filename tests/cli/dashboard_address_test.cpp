// --dashboard's [ADDR:]PORT, and the board's 10-minute buckets.
#include <gtest/gtest.h>

#include "dashboard/dashboard_board.h"
#include "dashboard/dashboard_server.h"

namespace comflash::tool {
namespace {

TEST(DashboardAddress, Parses) {
    const struct {
        const char* text;
        bool ok;
        const char* host;
        uint16_t port;
    } cases[] = {
        {"8080", true, "127.0.0.1", 8080},
        {"0", true, "127.0.0.1", 0},
        {"0.0.0.0:80", true, "0.0.0.0", 80},
        {"192.168.1.20:65535", true, "192.168.1.20", 65535},
        {"[::1]:8080", true, "::1", 8080},
        {"65536", false, "", 0},
        {"", false, "", 0},
        {"localhost:8080", false, "", 0},
        {"8080:", false, "", 0},
        {"1.2.3.4:-1", false, "", 0},
        {"12345678", false, "", 0},
        {"example.com:80", false, "", 0},
    };
    for (const auto& c : cases) {
        ListenAddress address;
        std::string error;
        EXPECT_EQ(parse_listen_address(c.text, address, error), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(address.host, c.host) << c.text;
            EXPECT_EQ(address.port, c.port) << c.text;
        } else {
            // A refusal has to quote the text it refused.
            EXPECT_NE(error.find(c.text), std::string::npos) << error;
        }
    }
}

// The time is cut down, not rounded: 11:09:59.999 stays in the 11:00 bucket. The last minute digit
// becomes 0, and the seconds and the Z go.
TEST(DashboardBoard, TenMinutesOfATime) {
    EXPECT_EQ(ten_minutes_of("2026-12-25T11:27:03.120Z"), "2026-12-25T11:20");
    EXPECT_EQ(ten_minutes_of("2026-12-25T11:09:59.999Z"), "2026-12-25T11:00");
    EXPECT_EQ(ten_minutes_of("2026-12-25T23:59:00.000Z"), "2026-12-25T23:50");
}

}  // namespace
}  // namespace comflash::tool
