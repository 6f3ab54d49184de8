// What the station takes from its download processes' lines, and lines that
// do not hold what they should.
#include <gtest/gtest.h>

#include <climits>

#include "exit_codes.h"
#include "os/system_text.h"
#include "station/child_line.h"

namespace comflash::tool {
namespace {

using Kind = StationChildLine::Kind;

// Feeds JSON lines one at a time to read_station_child_line and checks the kind, percent, exit
// code and texts taken from each. The calls share no state in these tests, so each expectation can
// be read alone. Damaged input must still give a usable value, since an exception would fail the
// test. The last test covers helpers that read Linux uevent and fdinfo text, passed in as strings
// so that no device is needed.
TEST(StationChildLine, ReadsWarningProgressAndResult) {
    StationChildLine line = read_station_child_line(R"({"event":"start","port":"a","warning":"minicom has it open"})");
    EXPECT_EQ(line.kind, Kind::start);
    EXPECT_EQ(line.warning, "minicom has it open");

    // Byte counts win over the event's own percent: 250 of 1000 gives 25, not 7.
    line = read_station_child_line(R"({"event":"progress","bytes_done":250,"bytes_total":1000,"percent":7})");
    EXPECT_EQ(line.kind, Kind::progress);
    EXPECT_EQ(line.percent, 25u);
    EXPECT_EQ(read_station_child_line(R"({"event":"progress","percent":7})").percent, 7u);
    // A full byte count still shows 99, because only the result event ends a download.
    EXPECT_EQ(read_station_child_line(R"({"event":"progress","bytes_done":1000,"bytes_total":1000})").percent, 99u);
    EXPECT_EQ(read_station_child_line(R"({"event":"progress"})").percent, 0u);  // the event's own figure
    EXPECT_FALSE(read_station_child_line(R"({"event":"start"})").percent.has_value());

    line = read_station_child_line(
        R"({"event":"result","result":"RESULT_DOWNLOAD_FAILED","exit_code":13,"failure":"no-reply","message":"m"})");
    EXPECT_EQ(line.kind, Kind::end);
    EXPECT_EQ(line.exit_code, 13);
    EXPECT_EQ(line.reason, "no-reply");
    EXPECT_EQ(line.message, "m");
    // Without a failure field the reason comes from the result name: RESULT_ is dropped, the rest
    // is put in lower case and underscores become spaces.
    line = read_station_child_line(R"({"event":"result","result":"RESULT_PORT_OPEN_FAILED","exit_code":12})");
    EXPECT_EQ(line.reason, "port open failed");
    line = read_station_child_line(R"({"event":"result","result":"RESULT_OK","exit_code":0})");
    EXPECT_EQ(line.reason, "");
    EXPECT_EQ(read_station_child_line(R"({"event":"error","exit_code":3})").reason, "error");
    EXPECT_EQ(read_station_child_line("not json").kind, Kind::other);
    EXPECT_EQ(read_station_child_line(R"({"event":"retry"})").kind, Kind::other);
}

// These once threw out of the station (a string where a number belongs) or
// were undefined (a number too large for an integer).
TEST(StationChildLine, FieldsOfTheWrongTypeCountAsMissing) {
    StationChildLine line = read_station_child_line(R"({"event":"result","exit_code":"13"})");
    EXPECT_EQ(line.kind, Kind::end);
    EXPECT_EQ(line.exit_code, to_int(ExitCode::internal_error));
    EXPECT_EQ(line.reason, "exit code 1");  // a failed result that names no result
    EXPECT_EQ(read_station_child_line(R"({"event":"error","exit_code":1e300})").exit_code,
              to_int(ExitCode::internal_error));
    // The unusable bytes_done leaves no count to divide, so the percent falls back to 0.
    EXPECT_EQ(read_station_child_line(R"({"event":"progress","bytes_total":10,"bytes_done":"x"})").percent, 0u);
    EXPECT_EQ(read_station_child_line(R"({"event":"progress","bytes_total":10,"bytes_done":-4})").percent, 0u);
}

TEST(StationChildLine, HugeCountsDoNotOverflow) {
    // Both counts are the largest 64-bit unsigned value, so multiplying by 100 before dividing
    // would wrap around.
    EXPECT_EQ(read_station_child_line(
                  R"({"event":"progress","bytes_total":18446744073709551615,"bytes_done":18446744073709551615})")
                  .percent,
              99u);
    EXPECT_EQ(read_station_child_line(
                  R"({"event":"progress","bytes_total":18446744073709551615,"bytes_done":9000000000000000000})")
                  .percent,
              48u);  // 48.8 %
}

TEST(SystemText, UeventAndFdinfo) {
    EXPECT_EQ(os::uevent_device_name("MAJOR=188\nMINOR=0\nDEVNAME=ttyUSB0\n"), "ttyUSB0");
    // An empty DEVNAME is passed over, and the last line needs no newline.
    EXPECT_EQ(os::uevent_device_name("DEVNAME=\nDEVNAME=ttyACM1"), "ttyACM1");
    EXPECT_FALSE(os::uevent_device_name("MAJOR=4\n").has_value());
    EXPECT_TRUE(os::fdinfo_holds_flock("pos:\t0\nlock:\t1: FLOCK  ADVISORY  WRITE 42 00:05:87 0 EOF\n"));
    // Only the lock type differs from the line above: a POSIX record lock does not count as a
    // flock.
    EXPECT_FALSE(os::fdinfo_holds_flock("pos:\t0\nlock:\t1: POSIX  ADVISORY  WRITE 42 00:05:87 0 EOF\n"));
    EXPECT_EQ(os::fdinfo_tty_index("pos:\t0\ntty-index:\t3\ntty-index:\t4\n"), 3L);
    // An index too large for a long is held at LONG_MAX.
    EXPECT_EQ(os::fdinfo_tty_index("tty-index:\t99999999999999999999999"), LONG_MAX);
    EXPECT_FALSE(os::fdinfo_tty_index("pos:\t0\n").has_value());
}

}  // namespace
}  // namespace comflash::tool
