// comflash report: report files of several stations, JSON lines and CSV
// mixed, with cut and malformed lines, read back and summed. The files are
// written out by hand, as the stations write them, and the expected figures
// are counted by hand from them.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "report/report_file.h"
#include "report/report_summary.h"

namespace comflash::tool {
namespace {

// The first three arguments get their quotes from the template, but result, exit_code, failure and
// seconds are pasted in as raw JSON. A caller therefore passes R"("RESULT_OK")" with quotes for a
// string and a bare null for no value. Nothing is escaped. The closing newline lets records be
// joined with + and keeps one record to a line, which the expected line numbers rely on.
std::string json_record(const std::string& time, const std::string& station, const std::string& port,
                        const std::string& result, const std::string& exit_code, const std::string& failure,
                        const std::string& seconds) {
    return R"({"time":")" + time + R"(","station":")" + station + R"(","tool_version":"1.0.0","port":")" + port +
           R"(","device":"/dev/ttyUSB0","image":"/srv/fw.img","image_bytes":3176,"image_sha256":"aa11","info":)"
           R"("0102030405060708","cipher":"none","result":)" +
           result + R"(,"exit_code":)" + exit_code + R"(,"failure":)" + failure +
           R"(,"segments_programmed":3,"failed_attempts":0,"seconds":)" + seconds + "}\n";
}

const std::string csv_header =
    "time,station,tool_version,port,device,usb_serial,image,image_bytes,image_sha256,info,cipher,result,exit_code,"
    "failure,segments_programmed,failed_attempts,seconds\n";

// Station line-1 in JSON lines: p1 OK 2 s, p1 refused 5 s, p2 OK 3 s, then a
// download on p2 that began and has no end.
const std::string line_1 =
    json_record("2026-12-25T10:01:00.000Z", "line-1", "p1", R"("RESULT_OK")", "0", "null", "2.000") +
    json_record("2026-12-25T10:02:00.000Z", "line-1", "p1", R"("RESULT_DOWNLOAD_FAILED")", "13", R"("refused")",
                "5.000") +
    json_record("2026-12-25T10:03:00.000Z", "line-1", "p2", R"("RESULT_OK")", "0", "null", "3.000") +
    json_record("2026-12-25T10:04:00.000Z", "line-1", "p2", R"("started")", "null", "null", "0");

// Station line-2 in CSV: a started download on q1 and its end (OK, 4 s), then
// q1 with no reply (6 s); the image's name holds a comma, so it is quoted.
const std::string line_2 =
    csv_header +
    "2026-12-25T11:00:00.000Z,line-2,1.0.0,q1,/dev/ttyS0,,\"/srv/fw,2.img\",3176,bb22,0102030405060708,none,"
    "started,,,0,0,0.000\n"
    "2026-12-25T11:00:04.000Z,line-2,1.0.0,q1,/dev/ttyS0,,\"/srv/fw,2.img\",3176,bb22,0102030405060708,none,"
    "RESULT_OK,0,,3,0,4.000\n"
    "2026-12-25T11:01:00.000Z,line-2,1.0.0,q1,/dev/ttyS0,,\"/srv/fw,2.img\",3176,bb22,0102030405060708,none,"
    "RESULT_DOWNLOAD_FAILED,13,no-reply,0,10,6.000\n";

struct Problem {
    std::string file;
    size_t line;
    bool cut;
};

// One set of files and the figures they must give. The four numbers for `all` are devices, OK,
// failed and interrupted, and the last three add up to the first: 6 = 3 + 2 + 1. `problems` has to
// follow the order in which the files are listed, since the test compares by position.
struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    ReportTally all;
    std::optional<double> median, p95;
    std::map<std::string, unsigned> failures;
    std::vector<Problem> problems;
};

// A start and its end on the same port make one device, so the seven records of line_1 and line_2
// give six. Interrupted downloads count as devices and as failures but add no time to the median
// or the 95th percentile. With an even number of times the median is the mean of the middle two:
// line_2 alone has 4 and 6 s, so 5.0, while its 95th percentile is the 2nd of 2, so 6.0.
const std::vector<Case> cases = {
    {"two stations, JSON lines and CSV",
     {{"line-1.jsonl", line_1}, {"line-2.csv", line_2}},
     {6, 3, 2, 1},
     4.0,  // the five finished: 2, 3, 4, 5 and 6 s
     6.0,  // nearest rank: the 5th of 5
     {{"refused", 1}, {"no-reply", 1}, {"interrupted", 1}},
     {}},
    {"a last line cut short is skipped and told",
     {{"line-1.jsonl", line_1 + R"({"time":"2026-12-25T10:05:00.000Z","station":"line-1","po)"}},
     {4, 2, 1, 1},
     3.0,
     5.0,
     {{"refused", 1}, {"interrupted", 1}},
     {{"line-1.jsonl", 5, true}}},
    {"a cut CSV row at the end",
     {{"line-2.csv", line_2 + "2026-12-25T11:02:00.000Z,line-2,1.0"}},
     {2, 1, 1, 0},
     5.0,
     6.0,
     {{"no-reply", 1}},
     {{"line-2.csv", 5, true}}},
    {"a malformed line in the middle is named by file and line",
     {{"line-2.csv", csv_header + "not,a,record\n" + line_2.substr(csv_header.size())},
      {"line-1.jsonl", "garbage\n" + line_1}},
     {6, 3, 2, 1},
     4.0,
     6.0,
     {{"refused", 1}, {"no-reply", 1}, {"interrupted", 1}},
     {{"line-2.csv", 2, false}, {"line-1.jsonl", 1, false}}},
    {"a started download followed by another start on its port was interrupted",
     {{"line-1.jsonl",
       json_record("2026-12-25T09:00:00.000Z", "line-1", "p1", R"("started")", "null", "null", "0") +
           json_record("2026-12-25T09:01:00.000Z", "line-1", "p1", R"("started")", "null", "null", "0") +
           json_record("2026-12-25T09:01:03.000Z", "line-1", "p1", R"("RESULT_OK")", "0", "null", "3.000")}},
     {2, 1, 0, 1},
     3.0,
     3.0,
     {{"interrupted", 1}},
     {}},
};

class ReportSummaryTest : public ::testing::TestWithParam<Case> {};

TEST_P(ReportSummaryTest, Sums) {
    const Case& c = GetParam();
    ReportContents contents;
    std::vector<std::string> names;
    // Every file is read into the same `contents`, so read_report has to add to what is there and
    // not replace it.
    for (const auto& [name, text] : c.files) {
        names.push_back(name);
        read_report(name, text, contents);
    }
    const ReportSummary s = summarise_reports(names, contents);
    EXPECT_EQ(s.all.devices, c.all.devices);
    EXPECT_EQ(s.all.ok, c.all.ok);
    EXPECT_EQ(s.all.failed, c.all.failed);
    EXPECT_EQ(s.all.interrupted, c.all.interrupted);
    // Exact comparison of doubles works here because the expected times are small whole numbers. A
    // case whose median has no exact binary form would need a tolerance.
    EXPECT_EQ(s.median_seconds, c.median);
    EXPECT_EQ(s.p95_seconds, c.p95);
    EXPECT_EQ(s.failures, c.failures);
    // Has to be an ASSERT: the loop below indexes s.problems by the expected count and would read
    // past its end if fewer came back.
    ASSERT_EQ(s.problems.size(), c.problems.size());
    for (size_t i = 0; i < c.problems.size(); ++i) {
        EXPECT_EQ(s.problems[i].file, c.problems[i].file) << i;
        EXPECT_EQ(s.problems[i].line, c.problems[i].line) << i;
        EXPECT_EQ(s.problems[i].cut, c.problems[i].cut) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Files, ReportSummaryTest, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case>& param) {
                             std::string name;
                             // GoogleTest takes only letters, digits and underscores in a test's
                             // name, so "a cut CSV row at the end" becomes
                             // a_cut_CSV_row_at_the_end. Names must also be unique, so two cases
                             // may not differ in punctuation alone.
                             for (const char* p = param.param.name; *p; ++p) name += std::isalnum(*p) ? *p : '_';
                             return name;
                         });

TEST(ReportSummary, GroupsByStationPortImageAndHour) {
    ReportContents contents;
    read_report("line-1.jsonl", line_1, contents);
    read_report("line-2.csv", line_2, contents);
    const ReportSummary s = summarise_reports({"line-1.jsonl", "line-2.csv"}, contents);
    // Records are counted as read, four and three, before a start is joined with its end; the
    // device counts below come after that.
    EXPECT_EQ(s.records, 7u);
    EXPECT_EQ(s.by_station.at("line-1").devices, 4u);
    EXPECT_EQ(s.by_station.at("line-1").interrupted, 1u);
    EXPECT_EQ(s.by_station.at("line-2").failed, 1u);
    // The key is station and port together, so ports of the same name at two stations are kept
    // apart.
    EXPECT_EQ(s.by_port.at({"line-1", "p1"}).failed, 1u);
    EXPECT_EQ(s.by_port.at({"line-1", "p2"}).ok, 1u);
    // q1 has three records but two devices, because the 11:00:00 start and the 11:00:04 result are
    // one download.
    EXPECT_EQ(s.by_port.at({"line-2", "q1"}).devices, 2u);
    EXPECT_EQ(s.by_image.at({"bb22", "/srv/fw,2.img"}).devices, 2u);  // the quoted comma stays in the name
    EXPECT_EQ(s.by_image.at({"aa11", "/srv/fw.img"}).devices, 4u);
    // The key is the time cut after the hour, its first 13 characters.
    EXPECT_EQ(s.by_hour.at("2026-12-25T10").devices, 4u);
    EXPECT_EQ(s.by_hour.at("2026-12-25T11").devices, 2u);
    EXPECT_EQ(s.first_time, "2026-12-25T10:01:00.000Z");
    EXPECT_EQ(s.last_time, "2026-12-25T11:01:00.000Z");

    const Json o = report_summary_json(s);
    // A separate ReportContents, so that this extra record does not change the figures checked on
    // `s` and `o`. The record leaves out result, image and seconds and must still be taken as an
    // entry.
    ReportContents numbered;
    read_report("n.jsonl",
                R"({"time":"t","station":"s","port":"p","exit_code":0,"device_number":7})"
                "\n",
                numbered);
    ASSERT_EQ(numbered.entries.size(), 1u);
    EXPECT_EQ(numbered.entries[0].device_number, 7u);
    EXPECT_EQ(summarise_reports({"n.jsonl"}, numbered).devices.at(0).device, 7u);
    // Interrupted downloads count against the yield: 3 OK of 6 devices is 50 %, where 3 of the 5
    // finished would be 60 %. For line-1 alone it is 2 of 4.
    EXPECT_EQ(o["yield_percent"], 50.0);
    EXPECT_EQ(o["stations"][0]["station"], "line-1");
    EXPECT_EQ(o["stations"][0]["yield_percent"], 50.0);
    EXPECT_EQ(o["problems"].size(), 0u);
}

// The reading side of what device_record_csv writes: it puts an apostrophe before a value that
// starts like a formula, and the reader must take it off again for the port and image names to
// come back as they were.
TEST(ReportFile, TakesOffTheApostropheBeforeAFormulaLikeCsvValue) {
    ReportContents contents;
    read_report("line-3.csv",
                csv_header + "2026-12-25T12:00:00.000Z,line-3,1.0.0,\"'=port\",/dev/ttyS0,,\"'-fw.img\",3176,cc33,"
                             "0102030405060708,none,RESULT_OK,0,,3,0,4.000\n"
                             "2026-12-25T12:01:00.000Z,line-3,1.0.0,'q,/dev/ttyS0,,fw.img,3176,cc33,"
                             "0102030405060708,none,RESULT_OK,0,,3,0,4.000\n",
                contents);
    // Stops the test here if a row was refused, since the checks below index both entries.
    ASSERT_EQ(contents.entries.size(), 2u);
    EXPECT_EQ(contents.entries[0].port, "=port");
    EXPECT_EQ(contents.entries[0].image, "-fw.img");
    EXPECT_EQ(contents.entries[1].port, "'q");                   // an apostrophe before anything else is the name's own
    EXPECT_EQ(contents.entries[0].device_number, std::nullopt);  // a report from before the devices had numbers
}

}  // namespace
}  // namespace comflash::tool
