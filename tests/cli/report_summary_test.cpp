// comflash report: report files of several stations, JSON lines and CSV
// mixed, with cut and malformed lines, read back and summed. The files are
// written out by hand, as the stations write them, and the expected figures
// are counted by hand from them.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "report/report_file.h"
#include "report/report_summary.h"

namespace comflash::tool {
namespace {

// The time, station and port go between quotes written here, so they must already be escaped for
// JSON. The result, exit code, failure and seconds are pasted as they are: a caller passes
// R"("RESULT_OK")" with its own quotes, or a bare null or number. The image and its hash stay
// fixed, which lets a test find every such record under one image key.
std::string json_record(const std::string& time, const std::string& station, const std::string& port,
                        const std::string& result, const std::string& exit_code, const std::string& failure,
                        const std::string& seconds) {
    return R"({"time":")" + time + R"(","station":")" + station + R"(","tool_version":"1.0.0","port":")" + port +
           R"(","device":"/dev/ttyUSB0","image":"/srv/fw.img","image_bytes":3176,"image_sha256":"aa11","info":)"
           R"("0102030405060708","cipher":"none","result":)" +
           result + R"(,"exit_code":)" + exit_code + R"(,"failure":)" + failure +
           R"(,"segments_programmed":3,"failed_attempts":0,"seconds":)" + seconds + "}\n";
}

// The same record as a station of this version writes it, with the id that
// pairs its start with its end.
std::string json_record_with_id(const std::string& time, const std::string& station, const std::string& port,
                                const std::string& result, const std::string& exit_code, const std::string& id) {
    // Failure and seconds are fixed here, so each finished download made this way lasts 1 s, which
    // is where the 1.0 median of the cloned-PC case comes from.
    std::string record = json_record(time, station, port, result, exit_code, "null", "1.000");
    // The record ends in a closing brace and a newline, so size() - 2 is the place of the brace
    // and the new fields land just inside the object.
    record.insert(record.size() - 2, R"(,"device_number":null,"download_id":")" + id + "\"");
    return record;
}

// This header has no device_number or download_id column, so rows under it can be paired only by
// what they do hold, and their device number reads back as absent. It must stay defined above
// line_2 and the cases, which are built from it at start-up in the order of definition.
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

// Where a line that could not be read is expected to be reported. Lines count from 1 and a CSV
// header counts as one. `cut` is true just for an unfinished line at the end of a file; a bad line
// with others after it has it false.
struct Problem {
    std::string file;
    size_t line;
    bool cut;
};

// One set of files with the figures expected from them. The tally is written as devices, ok,
// failed, interrupted, and the last three add up to the first, as in 6 = 3 + 2 + 1. An interrupted
// download also has its own entry in `failures`, but adds nothing to the times.
struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    ReportTally all;
    std::optional<double> median, p95;
    std::map<std::string, unsigned> failures;
    std::vector<Problem> problems;
};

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
    {"two stations of one name on one port (cloned PCs) are paired by download_id",
     {{"shared.jsonl",
       json_record_with_id("2026-12-25T09:00:00.000Z", "line-3", "/dev/ttyUSB0", R"("started")", "null", "a1") +
           json_record_with_id("2026-12-25T09:00:00.500Z", "line-3", "/dev/ttyUSB0", R"("started")", "null", "b2") +
           json_record_with_id("2026-12-25T09:00:03.000Z", "line-3", "/dev/ttyUSB0", R"("RESULT_OK")", "0", "a1") +
           json_record_with_id("2026-12-25T09:00:03.500Z", "line-3", "/dev/ttyUSB0", R"("RESULT_OK")", "0", "b2") +
           // A start whose end never came, between two that did.
           json_record_with_id("2026-12-25T09:01:00.000Z", "line-3", "/dev/ttyUSB0", R"("started")", "null", "c3")}},
     {3, 2, 0, 1},
     1.0,
     1.0,
     {{"interrupted", 1}},
     {}},
    {"a row cut inside a quoted field hides none of the records after it",
     {{"line-2.csv", csv_header + "2026-12-25T11:00:00.000Z,line-2,1.0.0,q1,/dev/ttyS0,,\"/srv/fw,2.im\n" +
                         line_2.substr(csv_header.size()) + line_2.substr(csv_header.size())}},
     {4, 2, 2, 0},
     5.0,
     6.0,
     {{"no-reply", 2}},
     {{"line-2.csv", 2, false}}},
    {"a CSV row that starts with { or holds time and exit_code is a row",
     {{"line-2.csv",
       csv_header + "{2026-12-25T11:00:00.000Z},line-2,1.0.0,q1,/dev/ttyS0,,fw.img,3176,bb22,0x0102030405060708,none,"
                    "RESULT_OK,0,,3,0,4.000\n"
                    "2026-12-25T11:01:00.000Z,time,1.0.0,q1,/dev/ttyS0,,fw.img,3176,bb22,0x0102030405060708,none,"
                    "RESULT_DOWNLOAD_FAILED,13,exit_code,0,10,6.000\n"
                    "2026-12-25T11:02:00.000Z,line-2,1.0.0,q1,/dev/ttyS0,,fw.img,3176,bb22,0x0102030405060708,none,"
                    "RESULT_OK,0,,3,0,2.000\n"}},
     {3, 2, 1, 0},
     4.0,
     6.0,
     {{"exit_code", 1}},
     {}},
    {"a JSON-lines file takes no CSV header, and its later lines stay JSON",
     {{"line-1.jsonl", line_1 + csv_header + line_2.substr(csv_header.size())}},
     {4, 2, 1, 1},
     3.0,
     5.0,
     {{"refused", 1}, {"interrupted", 1}},
     {{"line-1.jsonl", 5, false}, {"line-1.jsonl", 6, false}, {"line-1.jsonl", 7, false}, {"line-1.jsonl", 8, false}}},
    {"numbers are strict: hex, signs and spaces are problems",
     {{"n.jsonl", R"({"time":"t","station":"s","port":"p","exit_code":0,"seconds":"0x10"})"
                  "\n"
                  R"({"time":"t","station":"s","port":"p","exit_code":0,"seconds":" 5"})"
                  "\n"
                  R"({"time":"t","station":"s","port":"p","exit_code":" 0","seconds":1})"
                  "\n"
                  R"({"time":"t","station":"s","port":"p","exit_code":"+0","seconds":1})"
                  "\n"
                  R"({"time":"t","station":"s","port":"p","exit_code":0,"seconds":"1e308"})"
                  "\n"}},
     {1, 1, 0, 0},
     1e308,
     1e308,
     {},
     {{"n.jsonl", 1, false}, {"n.jsonl", 2, false}, {"n.jsonl", 3, false}, {"n.jsonl", 4, false}}},
};

class ReportSummaryTest : public ::testing::TestWithParam<Case> {};

// All files of a case are read into one ReportContents before anything is summed, so starts and
// ends are paired and times ranked over the whole set. Problems are compared by index, so a case
// must list them in the order its files are read.
TEST_P(ReportSummaryTest, Sums) {
    const Case& c = GetParam();
    ReportContents contents;
    std::vector<std::string> names;
    for (const auto& [name, text] : c.files) {
        names.push_back(name);
        read_report(name, text, contents);
    }
    const ReportSummary s = summarise_reports(names, contents);
    EXPECT_EQ(s.all.devices, c.all.devices);
    EXPECT_EQ(s.all.ok, c.all.ok);
    EXPECT_EQ(s.all.failed, c.all.failed);
    EXPECT_EQ(s.all.interrupted, c.all.interrupted);
    // Exact comparison of doubles works here because the expected times are whole numbers, or one
    // value passed through unchanged.
    EXPECT_EQ(s.median_seconds, c.median);
    EXPECT_EQ(s.p95_seconds, c.p95);
    EXPECT_EQ(s.failures, c.failures);
    // This has to stop the test on a mismatch, since the loop below indexes s.problems by the
    // expected count.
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
                             // GoogleTest takes only letters, digits and underscores in a test
                             // name, so every other character becomes an underscore: "a cut CSV
                             // row at the end" runs as a_cut_CSV_row_at_the_end. Two case names
                             // must not become equal this way, as duplicate test names are
                             // refused.
                             for (const char* p = param.param.name; *p; ++p) name += std::isalnum(*p) ? *p : '_';
                             return name;
                         });

// The same two stations as in the first case, now looked at group by group. Each download is
// counted once in every grouping, so the groups of one kind add up to the six devices.
TEST(ReportSummary, GroupsByStationPortImageAndHour) {
    ReportContents contents;
    read_report("line-1.jsonl", line_1, contents);
    read_report("line-2.csv", line_2, contents);
    const ReportSummary s = summarise_reports({"line-1.jsonl", "line-2.csv"}, contents);
    // Records are lines read, not downloads: four from line-1 and three from line-2. The started
    // row on q1 and its end are two records but one device, which makes six devices out of seven
    // records.
    EXPECT_EQ(s.records, 7u);
    EXPECT_EQ(s.by_station.at("line-1").devices, 4u);
    EXPECT_EQ(s.by_station.at("line-1").interrupted, 1u);
    EXPECT_EQ(s.by_station.at("line-2").failed, 1u);
    // The key is station and port together, so equal port names at two stations stay apart.
    EXPECT_EQ(s.by_port.at({"line-1", "p1"}).failed, 1u);
    EXPECT_EQ(s.by_port.at({"line-1", "p2"}).ok, 1u);
    EXPECT_EQ(s.by_port.at({"line-2", "q1"}).devices, 2u);
    // Images are keyed by hash first and then by path.
    EXPECT_EQ(s.by_image.at({"bb22", "/srv/fw,2.img"}).devices, 2u);  // the quoted comma stays in the name
    EXPECT_EQ(s.by_image.at({"aa11", "/srv/fw.img"}).devices, 4u);
    // The hour key is the first 13 characters of the time, the date and the hour.
    EXPECT_EQ(s.by_hour.at("2026-12-25T10").devices, 4u);
    EXPECT_EQ(s.by_hour.at("2026-12-25T11").devices, 2u);
    EXPECT_EQ(s.first_time, "2026-12-25T10:01:00.000Z");
    EXPECT_EQ(s.last_time, "2026-12-25T11:01:00.000Z");

    // Yield is ok over all devices, interrupted ones included: 3 of 6 overall and 2 of 4 for
    // line-1, both 50 percent. Over the finished downloads alone the first would be 60.
    const Json o = report_summary_json(s);
    // Kept in contents of its own so that the figures of `s` stay as they are. The record also
    // shows that a line without result or seconds is still accepted.
    ReportContents numbered;
    read_report("n.jsonl",
                R"({"time":"t","station":"s","port":"p","exit_code":0,"device_number":7})"
                "\n",
                numbered);
    ASSERT_EQ(numbered.entries.size(), 1u);
    EXPECT_EQ(numbered.entries[0].device_number, 7u);
    EXPECT_EQ(summarise_reports({"n.jsonl"}, numbered).devices.at(0).device, 7u);
    EXPECT_EQ(o["yield_percent"], 50.0);
    EXPECT_EQ(o["stations"][0]["station"], "line-1");
    EXPECT_EQ(o["stations"][0]["yield_percent"], 50.0);
    EXPECT_EQ(o["problems"].size(), 0u);
}

// A spreadsheet takes a cell that begins with = or - as a formula, and a leading apostrophe
// prevents that. The reader must undo it, or the port "=port" would be counted under another name
// in CSV than in JSON lines. It takes the apostrophe off only before such a character, so 'q keeps
// its own.
TEST(ReportFile, TakesOffTheApostropheBeforeAFormulaLikeCsvValue) {
    ReportContents contents;
    read_report("line-3.csv",
                csv_header + "2026-12-25T12:00:00.000Z,line-3,1.0.0,\"'=port\",/dev/ttyS0,,\"'-fw.img\",3176,cc33,"
                             "0102030405060708,none,RESULT_OK,0,,3,0,4.000\n"
                             "2026-12-25T12:01:00.000Z,line-3,1.0.0,'q,/dev/ttyS0,,fw.img,3176,cc33,"
                             "0102030405060708,none,RESULT_OK,0,,3,0,4.000\n",
                contents);
    ASSERT_EQ(contents.entries.size(), 2u);
    EXPECT_EQ(contents.entries[0].port, "=port");
    EXPECT_EQ(contents.entries[0].image, "-fw.img");
    EXPECT_EQ(contents.entries[1].port, "'q");                   // an apostrophe before anything else is the name's own
    EXPECT_EQ(contents.entries[0].device_number, std::nullopt);  // a report from before the devices had numbers
}

// The cut row is one problem that names how many lines it took; the rows
// after it are read, however many there are.
TEST(ReportFile, ACutQuotedFieldEndsAtTheNextRecordOrAfterABound) {
    // The first data row of line_2 with its newline: from the end of the header up to and
    // including the next line break. It is a started row, and since entries are not paired while
    // reading, each copy below counts as an entry.
    const std::string row =
        line_2.substr(csv_header.size(), line_2.find('\n', csv_header.size()) + 1 - csv_header.size());
    std::string many;
    for (int i = 0; i < 20000; ++i) many += row;
    ReportContents contents;
    read_report("cut.csv", csv_header + "2026-12-25T10:00:00.000Z,line-2,\"1.0\nmore\n" + many, contents);
    ASSERT_EQ(contents.problems.size(), 1u);
    EXPECT_EQ(contents.problems[0].line, 2u);
    EXPECT_EQ(contents.problems[0].lines, 2u);
    EXPECT_NE(contents.problems[0].text.find("line 4"), std::string::npos) << contents.problems[0].text;
    EXPECT_EQ(contents.entries.size(), 20000u);

    // Lines that start no record: the quoted field ends after its bound of lines.
    std::string long_field = csv_header + "2026-12-25T10:00:00.000Z,line-2,\"1.0\n";
    // Twice the bound, so that the bound ends the field and not the good row at the end. The
    // problem's count includes the line that opened the quote.
    for (size_t i = 0; i < 2 * report_row_line_limit; ++i) long_field += "x\n";
    ReportContents bounded;
    read_report("bound.csv", long_field + row, bounded);
    // At least one, not exactly one: the x lines left over after the bound are read as rows of
    // their own and are malformed too.
    ASSERT_GE(bounded.problems.size(), 1u);
    EXPECT_EQ(bounded.problems[0].line, 2u);
    EXPECT_EQ(bounded.problems[0].lines, report_row_line_limit);
    EXPECT_EQ(bounded.entries.size(), 1u);
    // The file ends with a whole row, so no problem may be reported as a cut last line.
    for (const ReportProblem& p : bounded.problems) EXPECT_FALSE(p.cut) << p.line;
}

// A line longer than the bound is one problem, read past without holding it.
TEST(ReportFile, ALineLongerThanTheBoundIsAProblem) {
    ReportContents contents;
    // The reader takes text in pieces that need not end at line breaks; finish() comes after the
    // last piece. The long line arrives in 102 pieces, with 409600 x's in the middle.
    ReportReader reader("long.jsonl", contents);
    reader.add(line_1.substr(0, line_1.find('\n') + 1));
    reader.add("{\"time\":\"");
    for (int i = 0; i < 100; ++i) reader.add(std::string(4096, 'x'));
    reader.add("\"}\n");
    reader.add(line_1.substr(line_1.find('\n') + 1));
    reader.finish();
    // The first record stands before the long line and the other three after it, so four entries
    // show that reading picks up again at the right line break, and that the long line counts as
    // one line.
    EXPECT_EQ(contents.entries.size(), 4u);
    ASSERT_EQ(contents.problems.size(), 1u);
    EXPECT_EQ(contents.problems[0].line, 2u);
    EXPECT_FALSE(contents.problems[0].cut);
}

// `text` as it stands between the quotes of a JSON string.
std::string json_inner(const std::string& text) {
    // dump() gives the string with its quotes, and the first and last characters are dropped
    // because json_record writes its own. Without the escaping, a raw control character in a
    // station name would make the line invalid JSON.
    const std::string quoted = Json(text).dump();
    return quoted.substr(1, quoted.size() - 2);
}

// The text tables: every column starts (names) or ends (figures) where its
// heading does, whatever the names' lengths and characters; and no text
// from a record reaches the terminal as control characters.
TEST(ReportSummary, TextTablesLineUpAndShowOutsideTextPrintable) {
    // The first sequence sets a terminal's window title; those in the failure hide text and clear
    // the screen.
    const std::string hostile_station = "line-3\x1b]0;owned\x07";
    const std::string hostile_failure = "no-reply\x1b[8m\x1b[2J";
    // Each record strains the layout in its own way: a two-byte letter makes bytes differ from
    // columns, a one-letter name needs much padding, and the control characters grow longer when
    // shown as text. The last port begins with the right-to-left override U+202E; its literal is
    // split because the e of "exe" would otherwise be read as part of the hex escape. The failure
    // is dumped with its quotes, as json_record pastes it unquoted.
    const std::string report = json_record("2026-12-25T10:01:00.000Z", "st\xc3\xa9-1", "/dev/ttyUSB10",
                                           R"("RESULT_OK")", "0", "null", "2.000") +
                               json_record("2026-12-25T10:02:00.000Z", "b", "p", R"("RESULT_DOWNLOAD_FAILED")", "13",
                                           Json(hostile_failure).dump(), "5.000") +
                               json_record("2026-12-25T10:03:00.000Z", json_inner(hostile_station),
                                           "\xe2\x80\xae"
                                           "exe.txt",
                                           R"("RESULT_OK")", "0", "null", "3.000");
    ReportContents contents;
    read_report("r.jsonl", report, contents);
    ASSERT_EQ(contents.entries.size(), 3u);
    const std::string text = report_summary_text(summarise_reports({"r.jsonl"}, contents));
    // The cast matters where char is signed: the bytes of the accented letter would be negative
    // and fail the test.
    for (char c : text) EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << int(c) << "\n" << text;
    EXPECT_EQ(text.find("\xe2\x80\xae"), std::string::npos) << text;
    EXPECT_NE(text.find("\\x1b]0;owned\\x07"), std::string::npos) << text;

    // Columns, counted in characters (UTF-8 sequences count once).
    const auto columns = [](const std::string& line, size_t bytes) {
        size_t n = 0;
        // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so the six
        // bytes of the first station's name make five columns.
        for (size_t i = 0; i < bytes && i < line.size(); ++i) n += (static_cast<unsigned char>(line[i]) & 0xC0) != 0x80;
        return n;
    };
    std::vector<std::string> lines;
    // The loop relies on the text ending in a newline, because npos + 1 would wrap round to 0.
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    // More than one table may start with a station column; the word "port" picks the one by
    // station and port.
    const auto heading = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.rfind("station  ", 0) == 0 && l.find("port") != std::string::npos;
    });
    ASSERT_NE(heading, lines.end()) << text;
    const size_t port_column = columns(*heading, heading->find("port"));
    // Figures are aligned on the right, so the end of the word is what counts: its start plus the
    // 7 letters of "devices". Yield is the last column and ends with the line.
    const size_t devices_end = columns(*heading, heading->find("devices") + 7);
    const size_t yield_end = columns(*heading, heading->size());
    size_t rows = 0;
    for (auto row = heading + 1; row != lines.end() && !row->empty(); ++row, ++rows) {
        // The port is the second name: after the station and its padding.
        const size_t gap = row->find("  ");
        const size_t port_start = row->find_first_not_of(' ', gap);
        EXPECT_EQ(columns(*row, port_start), port_column) << *row << "\n" << *heading;
        // The search starts after the blank that ends the port, because a port such as
        // /dev/ttyUSB10 holds digits of its own. The first digit from there on belongs to the
        // devices figure.
        const size_t figures = row->find_first_of("0123456789", row->find(' ', port_start));
        EXPECT_EQ(columns(*row, row->find(' ', figures)), devices_end) << *row << "\n" << *heading;
        EXPECT_EQ(columns(*row, row->size()), yield_end) << *row << "\n" << *heading;
    }
    // One row for each station and port. Without this count the loop would also pass on an empty
    // table.
    EXPECT_EQ(rows, 3u) << text;
}

// A figure too large for the usual form keeps its unit whole.
TEST(ReportSummary, HugeSecondsPrintWholeWithTheirUnit) {
    // In plain decimals 1e308 takes over 300 digits, too many for a short fixed-size text, so the
    // table goes over to exponent form. With a single record the median and the 95th percentile
    // are the same value, and the JSON output keeps it as a number.
    ReportContents contents;
    read_report("h.jsonl",
                R"({"time":"t","station":"s","port":"p","exit_code":0,"seconds":1e308})"
                "\n",
                contents);
    const ReportSummary s = summarise_reports({"h.jsonl"}, contents);
    const std::string text = report_summary_text(s);
    EXPECT_NE(text.find("median 1.000e+308 s, 95th percentile 1.000e+308 s\n"), std::string::npos) << text;
    EXPECT_EQ(report_summary_json(s)["seconds"]["median"], 1e308);
}

// strtod reads "inf" and "infinity"; a record's seconds are a finite number.
TEST(ReportFile, SecondsThatAreNotFiniteAreAProblem) {
    ReportContents contents;
    read_report("i.jsonl",
                R"({"time":"t","station":"s","port":"p","exit_code":0,"seconds":"inf"})"
                "\n"
                R"({"time":"t","station":"s","port":"p","exit_code":0,"seconds":"1.5"})"
                "\n",
                contents);
    ASSERT_EQ(contents.entries.size(), 1u);
    EXPECT_EQ(contents.entries[0].seconds, 1.5);
    ASSERT_EQ(contents.problems.size(), 1u);
    EXPECT_EQ(contents.problems[0].line, 1u);
}

}  // namespace
}  // namespace comflash::tool
