// The station's report: record lines in both formats, and appends from many
// writers at once into one file.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "os/files.h"
#include "report/delimited_text.h"
#include "report/device_record.h"
#include "report/report_file.h"
#include "report/report_format.h"

namespace comflash::tool {
namespace {

namespace fs = std::filesystem;

// usb_serial and device_number stay unset here, so the tests can see how each format writes a
// value that is not known: null in JSON, nothing between the separators in CSV.
DeviceRecord sample() {
    DeviceRecord r;
    r.time = "2026-12-24T06:07:36.123Z";
    r.station = "line-3";
    r.tool_version = "1.0.0";
    r.port = "/dev/serial/by-id/usb-x";
    r.device = "/dev/ttyUSB0";
    r.image = "fw, \"release\".img";  // a comma and quotes: CSV must quote them
    r.image_bytes = 3176;
    r.image_sha256 = std::string(64, 'a');
    r.info = "0x0102030405060708";
    r.cipher = "AES-128 ECB";
    r.result = "RESULT_DOWNLOAD_FAILED";
    r.exit_code = 13;
    r.failure = "no-reply";
    r.segments_programmed = 1;
    r.failed_attempts = 10;
    // One decimal more than a record keeps: both formats must round it to 12.346.
    r.seconds = 12.3456;
    return r;
}

// Parsed as ordered_json because the plain json type sorts its keys, which would hide a wrong
// field order.
TEST(DeviceRecord, JsonHasEveryFieldInOrderWithNullForWhatIsNotKnown) {
    DeviceRecord r = sample();
    const nlohmann::ordered_json unknown = nlohmann::ordered_json::parse(device_record_json(r));
    std::vector<std::string> keys;
    for (const auto& item : unknown.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, device_record_fields());
    // Compared as printed text, so that the three decimals themselves are checked and not a nearby
    // double.
    EXPECT_EQ(unknown["seconds"].dump(), "12.346");
    EXPECT_EQ(unknown["failure"], "no-reply");
    EXPECT_TRUE(unknown["usb_serial"].is_null());
    EXPECT_TRUE(unknown["device_number"].is_null());

    // The reverse of the first half: the two unknown values get set and two known ones are reset.
    // The number of keys must not change, since a missing value is written as null and its key is
    // kept.
    r.usb_serial = "A10K3Z";
    r.device_number = 17;
    r.failure.reset();
    r.result.reset();
    const nlohmann::ordered_json known = nlohmann::ordered_json::parse(device_record_json(r));
    EXPECT_EQ(known.size(), device_record_fields().size());
    EXPECT_EQ(known["usb_serial"], "A10K3Z");
    EXPECT_EQ(known["device_number"], 17);
    EXPECT_TRUE(known["failure"].is_null());
    EXPECT_TRUE(known["result"].is_null());
}

TEST(DeviceRecord, CsvRowMatchesTheHeaderAndQuotes) {
    EXPECT_EQ(find_report_format("csv")->header(),
              "time,station,tool_version,port,device,usb_serial,image,image_bytes,image_sha256,info,cipher,result,"
              "exit_code,failure,segments_programmed,failed_attempts,seconds,device_number,download_id");
    DeviceRecord r = sample();
    EXPECT_EQ(delimited_row(r, ','),
              "2026-12-24T06:07:36.123Z,line-3,1.0.0,/dev/serial/by-id/usb-x,/dev/ttyUSB0,,"
              "\"fw, \"\"release\"\".img\",3176," +
                  std::string(64, 'a') +
                  ",0x0102030405060708,AES-128 ECB,RESULT_DOWNLOAD_FAILED,13,no-reply,1,10,12.346,,");
    r.device_number = 3;
    r.download_id = "0b5e7a1c-3f2d-4e8a-9c61-5d2f8e7b4a90";
    const std::string row = delimited_row(r, ',');
    EXPECT_EQ(row.substr(row.size() - 46), ",12.346,3,0b5e7a1c-3f2d-4e8a-9c61-5d2f8e7b4a90");
}

// Every row has one value per header field, whichever values are empty: a
// separator follows each value but the last, the first one included.
TEST(DeviceRecord, CsvRowKeepsEveryColumnWhenLeadingValuesAreEmpty) {
    const size_t columns = device_record_fields().size();
    struct Case {
        const char* name;
        void (*blank)(DeviceRecord&);
        std::string row;
    };
    const std::string tail = ",/dev/serial/by-id/usb-x,/dev/ttyUSB0,,\"fw, \"\"release\"\".img\",3176," +
                             std::string(64, 'a') +
                             ",0x0102030405060708,AES-128 ECB,RESULT_DOWNLOAD_FAILED,13,no-reply,1,10,12.346,,";
    const Case cases[] = {
        {"time empty", [](DeviceRecord& r) { r.time.clear(); }, ",line-3,1.0.0" + tail},
        {"time and station empty", [](DeviceRecord& r) { r.time.clear(), r.station.clear(); }, ",,1.0.0" + tail},
        {"first three empty", [](DeviceRecord& r) { r.time.clear(), r.station.clear(), r.tool_version.clear(); },
         ",," + tail},
        {"every text empty", [](DeviceRecord& r) { r = DeviceRecord(); }, ",,,,,,,0,,,,,0,,0,0,0.000,,"},
    };
    for (const Case& c : cases) {
        DeviceRecord r = sample();
        c.blank(r);
        const std::string row = delimited_row(r, ',');
        EXPECT_EQ(row, c.row) << c.name;
        // Unquoted commas separate the columns.
        size_t separators = 0;
        bool quoted = false;
        for (char ch : row) {
            if (ch == '"') quoted = !quoted;
            separators += !quoted && ch == ',';
        }
        EXPECT_EQ(separators + 1, columns) << c.name;
    }
}

// A spreadsheet reads a USB serial number of digits as a number ("0001" as
// 1): the CSV writes it as text, with the apostrophe the reader takes off.
TEST(DeviceRecord, CsvWritesAUsbSerialAsText) {
    const struct {
        const char* serial;
        const char* field;
    } cases[] = {{"0001", "\"'0001\""}, {"1E5", "\"'1E5\""},     {"12-05", "\"'12-05\""}, {".5", "\"'.5\""},
                 {"A10K3Z", "A10K3Z"},  {"'0001", "\"''0001\""}, {"'A10K", "'A10K"},      {"=1+1", "\"'=1+1\""}};
    const std::vector<std::string>& fields = device_record_fields();
    const size_t column = size_t(std::find(fields.begin(), fields.end(), "usb_serial") - fields.begin());
    for (const auto& c : cases) {
        DeviceRecord r = sample();
        r.image = "fw.img";
        r.usb_serial = c.serial;
        const std::string row = delimited_row(r, ',');
        std::vector<std::string> values(1);
        bool quoted = false;
        for (char ch : row) {
            if (ch == '"') quoted = !quoted;
            if (ch == ',' && !quoted) values.emplace_back();
            else values.back() += ch;
        }
        ASSERT_EQ(values.size(), fields.size()) << row;
        EXPECT_EQ(values[column], c.field) << c.serial;
        const std::string unquoted =
            values[column].front() == '"' ? values[column].substr(1, values[column].size() - 2) : values[column];
        EXPECT_EQ(csv_unguarded_value("usb_serial", unquoted), c.serial) << c.serial;
    }
    // Other columns keep digits as they are ("7" is a port given by number).
    DeviceRecord r = sample();
    r.port = "7";
    EXPECT_NE(delimited_row(r, ',').find(",7,"), std::string::npos);
    EXPECT_EQ(csv_unguarded_value("port", "'7"), "'7");
}

// Without --report-format the report's name says its format.
TEST(ReportFormat, TheFileNameSaysTheFormat) {
    for (const char* name : {"line-3.csv", "/srv/reports/LINE-3.CSV", "a.Csv"})
        EXPECT_STREQ(report_format_for_path(name).name, "csv") << name;
    for (const char* name : {"line-3.jsonl", "line-3.json", "csv", "line-3.csv.gz", "line-3", ""})
        EXPECT_STREQ(report_format_for_path(name).name, "jsonl") << name;
    EXPECT_EQ(report_format_default_help(), "csv for a FILE ending in .csv, else jsonl");
}

// The table is what --report-format allows and what a report writes.
TEST(ReportFormat, TableNamesEachFormatAndWritesItsHeaderAndRow) {
    EXPECT_EQ(report_format_names(), (std::vector<std::string>{"jsonl", "csv"}));
    const ReportFormat* jsonl = find_report_format("jsonl");
    const ReportFormat* csv = find_report_format("csv");
    ASSERT_NE(jsonl, nullptr);
    ASSERT_NE(csv, nullptr);
    EXPECT_EQ(jsonl, &report_formats().front());  // the default
    EXPECT_EQ(jsonl->header(), "");
    EXPECT_EQ(jsonl->row(sample()), device_record_json(sample()));
    EXPECT_EQ(csv->header(), csv->headers.front());
    EXPECT_EQ(csv->row(sample()), delimited_row(sample(), ','));
    for (const char* name : {"tsv", "JSONL", "", "csv "}) EXPECT_EQ(find_report_format(name), nullptr) << name;
}

// Every field set, each to other than what a record without it reads as.
DeviceRecord every_field() {
    DeviceRecord r = sample();
    r.seconds = 12.5;  // whole milliseconds: the formats keep no more
    r.usb_serial = "0001";
    r.device_number = 17;
    r.download_id = "0b5e7a1c-3f2d-4e8a-9c61-5d2f8e7b4a90";
    return r;
}

// A file of `format` holding `records`, its header line first.
std::string file_of(const ReportFormat& format, const std::vector<DeviceRecord>& records) {
    std::string text = format.header().empty() ? "" : format.header() + "\n";
    for (const DeviceRecord& record : records) text += format.row(record) + "\n";
    return text;
}

// A field the example leaves at what a missing one reads as would go
// unchecked by the round trips below: a new field needs its example value.
TEST(RecordFields, TheExampleSetsEveryField) {
    DeviceRecord missing;
    missing.result = "started";  // without it a missing exit code is an error
    (void)device_record_from({}, missing);
    const DeviceRecord full = every_field();
    for (const RecordField& field : record_fields()) EXPECT_NE(field.text(full), field.text(missing)) << field.name;
}

// Each format reads back every field it writes, a started record (no exit
// code, no failure) and one of a download that failed alike.
TEST(RecordFields, EveryFormatReadsBackWhatItWrites) {
    DeviceRecord started = every_field();
    started.result = "started";
    started.exit_code.reset();
    started.failure.reset();
    for (const ReportFormat& format : report_formats()) {
        ReportContents contents;
        read_report("report", file_of(format, {every_field(), started}), contents);
        EXPECT_TRUE(contents.problems.empty()) << format.name << ": " << contents.problems.front().text;
        ASSERT_EQ(contents.entries.size(), 2u) << format.name;
        EXPECT_EQ(device_record_json(contents.entries[0]), device_record_json(every_field())) << format.name;
        EXPECT_EQ(device_record_json(contents.entries[1]), device_record_json(started)) << format.name;
        EXPECT_FALSE(contents.entries[0].started);
        EXPECT_TRUE(contents.entries[1].started);
        EXPECT_EQ(contents.entries[1].line, format.header().empty() ? 2u : 3u) << format.name;
    }
}

// A header ends before each field added after the first version: the
// CSV files of earlier tools are told apart from this one's.
TEST(RecordFields, EarlierHeadersEndBeforeEachFieldAddedLater) {
    std::vector<std::string> last;
    for (const std::vector<std::string>& names : device_record_field_versions()) last.push_back(names.back());
    EXPECT_EQ(last, (std::vector<std::string>{"download_id", "device_number", "seconds"}));
    const ReportFormat& csv = *find_report_format("csv");
    ASSERT_EQ(csv.headers.size(), 3u);
    EXPECT_EQ(csv.headers[2],
              "time,station,tool_version,port,device,usb_serial,image,image_bytes,image_sha256,info,cipher,result,"
              "exit_code,failure,segments_programmed,failed_attempts,seconds");
}

// A file's first line that is not blank says its format, from the table.
TEST(ReportFormat, TheFirstLineSaysTheFormat) {
    const ReportFormat* jsonl = find_report_format("jsonl");
    const ReportFormat* csv = find_report_format("csv");
    const struct {
        std::string line;
        bool empty;
        const ReportFormat* format;
        bool earlier;
    } cases[] = {
        {"", true, nullptr, false},
        {" \t\r", true, nullptr, false},
        {"  {\"time\":1}", false, jsonl, false},
        {csv->headers[0], false, csv, false},
        {csv->headers[0] + "\r", false, csv, false},
        {csv->headers[1], false, csv, true},
        {csv->headers[0] + ",operator", false, nullptr, false},
        {"notes", false, nullptr, false},
    };
    for (const auto& c : cases) {
        const ReportContent content = report_content_of(c.line);
        EXPECT_EQ(content.empty, c.empty) << c.line;
        EXPECT_EQ(content.format, c.format) << c.line;
        EXPECT_EQ(content.earlier_header, c.earlier) << c.line;
    }
    EXPECT_EQ(report_first_lines(), "neither a JSON record nor a CSV header line");
}

// Gives each test a path of its own in the temporary directory, named after the test, and clears
// it before and after. remove_all also takes away the directory that one test creates there, and
// accepts a path that does not exist.
class AppendFile : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = (fs::temp_directory_path() /
                 ("comflash-report-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                    .string();
        // A file left by an interrupted run would add its old records to the count.
        fs::remove_all(path_);
    }
    void TearDown() override { fs::remove_all(path_); }
    std::string path_;
};

// Writers that each open the file themselves, as separate processes do,
// append long records (several pages each) at the same time: one header,
// every record whole and present.
TEST_F(AppendFile, ManyWritersAtOnceLeaveOneHeaderAndWholeRecords) {
    constexpr int WRITERS = 4;
    constexpr int RECORDS = 200;
    std::vector<std::thread> writers;
    // Sized before the threads start. Each writer touches only its own element, so no lock is
    // needed, and the main thread reads them after the joins.
    std::vector<std::string> errors(WRITERS);
    std::atomic<int> ready{0};
    for (int w = 0; w < WRITERS; ++w) {
        // w is captured by value because the loop changes it while the threads run.
        writers.emplace_back([this, w, &errors, &ready] {
            std::string error;
            const std::unique_ptr<os::AppendFile> file = os::open_append_file(path_, error);
            // All start together, so that they meet on the empty file too.
            ready.fetch_add(1);
            while (ready.load() < WRITERS) std::this_thread::yield();
            // Tested only after the writer has counted itself ready. Returning earlier would leave
            // the others spinning for a count that never reaches WRITERS.
            if (!file) {
                errors[size_t(w)] = error;
                return;
            }
            for (int i = 0; i < RECORDS && errors[size_t(w)].empty(); ++i) {
                // Length and letter both depend on the record, so a cut or mixed line cannot pass
                // for another: writer 2, record 5 is "2:5:" and 9005 times 'c'.
                const std::string body(size_t(9000 + i), char('a' + w));
                const std::string line = std::to_string(w) + ":" + std::to_string(i) + ":" + body + "\n";
                // Each append passes the header, whoever comes first; the file must still end up
                // with one. The first error ends this writer's loop.
                if (!file->append("header\n", line, error)) errors[size_t(w)] = error;
            }
        });
    }
    for (std::thread& t : writers) t.join();
    for (const std::string& error : errors) ASSERT_EQ(error, "");

    std::ifstream in(path_, std::ios::binary);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "header");
    std::map<int, int> next;  // each writer's records arrive whole and in its order
    size_t count = 0;
    while (std::getline(in, line)) {
        ++count;
        // A second header line has no colon: first is then npos, first + 1 wraps to 0, and second
        // is npos as well, so the next check fails on it.
        const size_t first = line.find(':'), second = line.find(':', first + 1);
        ASSERT_NE(second, std::string::npos) << "torn record at line " << count + 1;
        const int w = std::stoi(line.substr(0, first)), i = std::stoi(line.substr(first + 1, second - first - 1));
        // A new map entry starts at 0, so a writer's records must read 0, 1, 2 and so on; a lost,
        // repeated or swapped one breaks the sequence.
        ASSERT_EQ(i, next[w]++) << "writer " << w;
        ASSERT_EQ(line.substr(second + 1), std::string(size_t(9000 + i), char('a' + w)))
            << "torn record " << w << ":" << i;
    }
    // Catches records missing from a writer's end, which leave no gap in the sequence: 4 writers
    // with 200 records make 800 lines after the header.
    EXPECT_EQ(count, size_t(WRITERS * RECORDS));
}

// A directory stands at the path, so the open must return null and say why.
TEST_F(AppendFile, RefusesWhatIsNotARegularFile) {
    fs::create_directories(path_);
    std::string error;
    EXPECT_EQ(os::open_append_file(path_, error), nullptr);
    EXPECT_NE(error, "");
}

}  // namespace
}  // namespace comflash::tool
