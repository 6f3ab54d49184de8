// The station's table fitted to the terminal: with real /dev/serial/by-id
// names (62 characters) every line keeps its number and its whole state, no
// line reaches the last column, and the names keep their distinct ends.
#include <gtest/gtest.h>

#include "station/station_table.h"

namespace comflash::tool {
namespace {

const std::string PORT_A = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0";
const std::string PORT_B = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K5678-if00-port0";

size_t columns_of(const std::string& text) {
    size_t n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

// The part of `line` that names the port: between the number and the next gap.
std::string port_part(const std::string& line) {
    const size_t start = line.find_first_not_of(' ', line.find_first_of(' '));
    return line.substr(start, line.find("  ", start) - start);
}

std::vector<TableRow> station_rows() {
    return {
        {"1", PORT_A, "12 OK, 3 failed", "flashing 42 % #17", {", 2 retries", " (no-reply)"}},
        {"2", PORT_B, "0 OK, 1 failed", "FAILED #1", {" (malformed-reply)", ", remove it for the next device"}},
        {"3", "/dev/ttyS0", "4 OK, 0 failed", "cannot open", {" (another program holds it)", ", trying again"}},
    };
}

TEST(StationTable, EveryWidthKeepsNumberStateAndTheNamesEnds) {
    ASSERT_EQ(PORT_A.size(), 62u);
    struct Case {
        size_t columns;
        bool counts_shown;
        bool names_whole;
        bool details_whole;
    };
    const Case cases[] = {
        {0, true, true, true},      // not a terminal's width: everything
        {200, true, true, true},    // room for everything
        {80, true, false, false},   // names shortened, counts kept
        {40, false, false, false},  // names shortened further, counts gone
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("columns " + std::to_string(c.columns));
        const std::vector<TableRow> rows = station_rows();
        const std::vector<std::string> lines = fit_table(rows, c.columns);
        ASSERT_EQ(lines.size(), rows.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            const std::string& line = lines[i];
            SCOPED_TRACE(line);
            if (c.columns > 0) {
                EXPECT_LT(columns_of(line), c.columns);
            }
            EXPECT_EQ(line.rfind(rows[i].number + "  ", 0), 0u);
            EXPECT_NE(line.find(rows[i].state), std::string::npos);
            EXPECT_EQ(line.find(rows[i].counts) != std::string::npos, c.counts_shown);
            const std::string port = port_part(line);
            EXPECT_EQ(port == rows[i].port, c.names_whole || rows[i].port.size() <= 20);
            // A shortened name keeps its end.
            if (port != rows[i].port) {
                EXPECT_EQ(port.rfind("\u2026", 0), 0u);
                EXPECT_EQ(rows[i].port.substr(rows[i].port.size() - (columns_of(port) - 1)), port.substr(3));
            }
            std::string all_details;
            for (const std::string& detail : rows[i].details) all_details += detail;
            EXPECT_EQ(line.size() >= all_details.size() &&
                          line.compare(line.size() - all_details.size(), all_details.size(), all_details) == 0,
                      c.details_whole);
        }
        // The two by-id names differ only in the middle: what is shown of them still differs.
        EXPECT_NE(port_part(lines[0]), port_part(lines[1]));
        // The states start in one column.
        EXPECT_EQ(lines[0].find(rows[0].state) - columns_of(port_part(lines[0])),
                  lines[1].find(rows[1].state) - columns_of(port_part(lines[1])));
    }
}

TEST(StationTable, TheFirstDetailsGoInWhenThereIsRoomForThem) {
    // At 80 columns the port makes room for the details, down to its last 20 characters.
    const std::vector<std::string> lines = fit_table(station_rows(), 80);
    EXPECT_NE(lines[0].find("flashing 42 % #17, 2 retries"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("FAILED #1 (malformed-reply)"), std::string::npos) << lines[1];
    EXPECT_NE(lines[0].find("A10K1234-if00-port0"), std::string::npos) << lines[0];
}

TEST(StationTable, ShortenFromStart) {
    struct Case {
        std::string text;
        size_t width;
        std::string shown;
    };
    const Case cases[] = {
        {"abcdef", 4, "\u2026def"}, {"abcdef", 6, "abcdef"},      {"abcdef", 1, "\u2026"},
        {"abcdef", 0, ""},          {"a\u2026bc", 3, "\u2026bc"}, {"a\u2026bc", 4, "a\u2026bc"},
    };
    for (const Case& c : cases) EXPECT_EQ(shorten_from_start(c.text, c.width), c.shown) << c.text << " " << c.width;
}

}  // namespace
}  // namespace comflash::tool
