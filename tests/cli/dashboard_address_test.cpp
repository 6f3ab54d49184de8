// --dashboard's [ADDR:]PORT, the Host check and the event numbers.
#include <gtest/gtest.h>

#include "dashboard/dashboard_address.h"

namespace comflash::tool {
namespace {

TEST(DashboardAddress, Parses) {
    const struct {
        const char* text;
        bool ok;
        // The expected host carries no brackets: [::1]:8080 must give ::1. In refused rows host
        // and port are fillers that the loop does not compare.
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
        // Only the forms a URL carries: IPv6 in brackets, no zone, nothing after.
        {"[fe80::1]:80", true, "fe80::1", 80},
        {"[::ffff:10.0.0.1]:80", true, "::ffff:10.0.0.1", 80},
        {"::1:8080", false, "", 0},
        {"[::1]se:8080", false, "", 0},
        {"[::1]:8080x", false, "", 0},
        {"[line3-station]:8080", false, "", 0},
        {"[fe80::1%eth0]:8080", false, "", 0},
        {"[fe80::1%25eth0]:8080", false, "", 0},
        {"[127.0.0.1]:8080", false, "", 0},
        {"127.0.0.1", false, "", 0},
        {"[::1]", false, "", 0},
        {"010.0.0.1:80", false, "", 0},
        {"1.2.3:80", false, "", 0},
        {"1.2.3.256:80", false, "", 0},
        {" 127.0.0.1:80", false, "", 0},
        {"127.0.0.1: 80", false, "", 0},
        {"[::1]:", false, "", 0},
    };
    for (const auto& c : cases) {
        // Both are made anew for each row, so a host or an error left by an earlier row cannot
        // satisfy a check.
        ListenAddress address;
        std::string error;
        EXPECT_EQ(parse_listen_address(c.text, address, error), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(address.host, c.host) << c.text;
            EXPECT_EQ(address.port, c.port) << c.text;
        } else {
            // The error has to quote the text it refuses. An empty text is found in any string, so
            // that row rests on the return value alone.
            EXPECT_NE(error.find(c.text), std::string::npos) << error;
        }
    }
}

TEST(DashboardAddress, HostNamesTheListener) {
    const Listener loopback{"127.0.0.1", 8080, "line-3"};
    const Listener everywhere{"0.0.0.0", 8080, "line-3"};
    // Port 80 lets the rows leave the port out, and the capital L against the row's line-3 shows
    // that the machine's name is matched without regard to case.
    const Listener network{"192.168.1.20", 80, "Line-3"};
    // An IPv6 address is matched by value, so the long form 0:0:0:0:0:0:0:1 equals ::1.
    const Listener v6{"::1", 8080, "line-3"};
    const struct {
        const Listener* listener;
        const char* host;
        bool ok;
    } cases[] = {
        {&loopback, "127.0.0.1:8080", true},
        {&loopback, "localhost:8080", true},
        {&loopback, "LOCALHOST:8080", true},
        {&loopback, "127.0.0.2:8080", false},  // another loopback literal than the one listened on
        {&loopback, "[::1]:8080", false},
        {&loopback, "[127.0.0.1]:8080", false},
        {&loopback, "127.0.0.1:08080", false},
        {&loopback, "127.0.0.1:8081", false},
        {&loopback, "127.0.0.1", false},  // that is port 80
        {&loopback, "127.0.0.1:", false},
        {&loopback, "127.0.0.1:8080:8080", false},
        {&loopback, "line-3:8080", false},  // the machine's name is not loopback's
        {&loopback, "localhost.evil.example:8080", false},
        {&loopback, "2130706433:8080", false},
        {&loopback, "", false},
        {&everywhere, "10.1.2.3:8080", true},
        {&everywhere, "localhost:8080", true},
        {&everywhere, "[::1]:8080", true},
        {&everywhere, "evil.example:8080", false},
        {&network, "192.168.1.20", true},
        {&network, "192.168.1.20:80", true},
        {&network, "line-3", true},
        {&network, "localhost", false},
        {&network, "192.168.1.21", false},
        {&v6, "[::1]:8080", true},
        {&v6, "[0:0:0:0:0:0:0:1]:8080", true},
        {&v6, "[::1]se:8080", false},
        {&v6, "[::1]x", false},
        {&v6, "::1:8080", false},
        {&v6, "[::1%lo]:8080", false},
        {&v6, "[line3-station]:8080", false},
        {&v6, "localhost:8080", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(host_names_listener(c.host, *c.listener), c.ok) << c.host << " for " << c.listener->address;
    }
}

// Zero is a valid number, so a refusal must be distinct from it.
TEST(DashboardAddress, EventNumbers) {
    EXPECT_EQ(parse_event_number("0"), 0u);
    EXPECT_EQ(parse_event_number("1234"), 1234u);
    // This lies above the signed 64-bit maximum, 9223372036854775807, so it needs the unsigned
    // range.
    EXPECT_EQ(parse_event_number("9999999999999999999"), 9999999999999999999u);
    // 18446744073709551615 fits in 64 bits but is refused too: one more would wrap to 0.
    for (const char* text : {"", "-1", "+1", " 1", "1 ", "0x10", "18446744073709551615", "99999999999999999999"}) {
        EXPECT_FALSE(parse_event_number(text)) << text;
    }
}

}  // namespace
}  // namespace comflash::tool
