// The board: what /status carries of a long run, and the ports' tiles.
#include <gtest/gtest.h>

#include <cstdio>

#include "dashboard/dashboard_board.h"
#include "flash/failure_reasons.h"
#include "flash/flash_event.h"
#include "json_line.h"

namespace comflash::tool {
namespace {

TEST(DashboardBoard, StatusCarriesWhatThePageDraws) {
    DashboardBoard board(DashboardBoard::About{false, "", "", "", {"year.jsonl"}});
    // A record every 10 minutes for 10 days: 1440 buckets.
    for (int i = 0; i < 1440; ++i) {
        DashboardRecord record;
        char time[32];
        std::snprintf(time, sizeof time, "2026-12-%02dT%02d:%02d:00.000Z", 1 + i / 144, i / 6 % 24, i % 6 * 10);
        record.time = time;
        record.ok = i % 3 != 0;
        record.seconds = 4.5;
        board.add_record(record);
    }
    const Json status = Json::parse(board.status_json());
    ASSERT_EQ(status["per_ten_minutes"].size(), 36u);
    EXPECT_EQ(status["per_ten_minutes"].front()["start"], "2026-12-10T18:00");
    EXPECT_EQ(status["per_ten_minutes"].back()["start"], "2026-12-10T23:50");
    EXPECT_EQ(status["seconds_per_device"].size(), 100u);
    EXPECT_EQ(status["records"].size(), 20u);
    EXPECT_EQ(status["totals"]["devices"], 1440);
    EXPECT_LT(board.status_json().size(), 20000u);
}

TEST(DashboardBoard, PortsAreTheirIndexNotTheirText) {
    DashboardBoard board(DashboardBoard::About{});
    StationPort a, b;
    a.port = "/dev/port-\xff";
    b.port = "/dev/port-\xfe";  // the same text once bytes that are not UTF-8 are replaced
    board.set_port(a);
    board.set_port(b);
    board.set_port(a);
    const Json status = Json::parse(board.status_json());
    ASSERT_EQ(status["ports"].size(), 2u);
    EXPECT_EQ(status["ports"][0]["index"], 0);
    EXPECT_EQ(status["ports"][1]["index"], 1);
}

// The page has no words of its own: each failure a tile or a record can
// name comes with what to say, the reasons from their table.
TEST(DashboardBoard, StatusGivesThePageItsWordsForEveryFailure) {
    const Json words = Json::parse(DashboardBoard(DashboardBoard::About{}).status_json())["failure_words"];
    for (const FailureReason& reason : failure_reasons()) EXPECT_EQ(words[reason.name], reason.page);
    EXPECT_EQ(words["no-reply"], "the device did not answer");
    for (const char* other :
         {"no result", "no-such-port", "held-by-another-program", "no-permission", "not-a-serial-port"}) {
        ASSERT_TRUE(words.contains(other)) << other;
        EXPECT_FALSE(words[other].get<std::string>().empty()) << other;
    }
}

// A tile follows its download's events: the segment in the send order, the
// retries and the latest reason, the time.
TEST(DashboardBoard, ATileFollowsItsDownloadsEvents) {
    DashboardBoard board(DashboardBoard::About{});
    StationPort port;
    port.port = "COM3";
    port.stage = StationPort::Stage::flashing;
    port.device = 1;
    board.set_port(port);
    const auto tile = [&] { return Json::parse(board.status_json())["ports"][0]; };
    board.set_download("COM3", *read_flash_event_line(
                                   R"({"event":"progress","elapsed_ms":700,"entry":1,"failed_attempts":0})"));
    EXPECT_EQ(tile()["segment"], 2);
    EXPECT_EQ(tile()["retries"], 0);
    board.set_download("COM3", DownloadRetry{"COM3", 1, 1, 1, "no-reply"});
    EXPECT_EQ(tile()["retries"], 1);
    EXPECT_EQ(tile()["last_failure"], "no-reply");
    board.set_download("COM3", *read_flash_event_line(R"({"event":"progress","entry":7,"failed_attempts":1})"));
    EXPECT_EQ(tile()["segment"], 2) << "an entry outside the table leaves the segment shown";
    EXPECT_EQ(tile()["last_failure"], "no-reply") << "a progress line without a reason leaves the last one";
    board.set_download("COM4", DownloadRetry{"COM4", 1, 2, 2, "refused"});  // no such tile
    EXPECT_EQ(tile()["retries"], 1);
}

TEST(DashboardBoard, TenMinutesOfATime) {
    EXPECT_EQ(ten_minutes_of("2026-12-25T11:27:03.120Z"), "2026-12-25T11:20");
    EXPECT_EQ(ten_minutes_of("2026-12-25T11:09:59.999Z"), "2026-12-25T11:00");
    EXPECT_EQ(ten_minutes_of("2026-12-25T23:59:00.000Z"), "2026-12-25T23:50");
}

}  // namespace
}  // namespace comflash::tool
