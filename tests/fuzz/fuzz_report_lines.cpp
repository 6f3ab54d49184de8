// The reader of station reports (`comflash report`): the input is a report
// file's text, JSON lines or CSV rows after a header, read by read_report.
//
// Each line is at most one record or one problem, in file order; only the
// last line of a file that does not end in a line end can be cut short;
// every record has what a record must have. A record read is written again,
// as a JSON line and as a CSV file, by the writer `flash --report` uses, and
// must read back with the same fields (as CSV unless a quoted field of it
// would look cut to the reader); after that one round it must write the same
// line again.
#include <cmath>
#include <cstdint>
#include <string>

#include "image_model.h"
#include "json_line.h"
#include "report/delimited_text.h"
#include "report/device_record.h"
#include "report/report_file.h"

using namespace comflash::tool;
using comflash::fuzz::check;

namespace {

// The record as read, without where it was.
const DeviceRecord& record_of(const ReportEntry& entry) { return entry; }

// JSON lines hold UTF-8 only: the writer puts U+FFFD for bytes that are not.
bool utf8(const std::string& text) {
    try {
        (void)Json(text).dump();
        return true;
    } catch (const Json::exception&) {
        return false;
    }
}

bool all_utf8(const ReportEntry& e) {
    return utf8(e.time) && utf8(e.station) && utf8(e.port) && utf8(e.device) && utf8(e.image) && utf8(e.image_sha256) &&
           utf8(e.result.value_or("")) && utf8(e.failure.value_or("")) && utf8(e.download_id.value_or(""));
}

bool same_record(const ReportEntry& a, const ReportEntry& b) {
    return a.started == b.started && a.time == b.time && a.station == b.station && a.port == b.port &&
           a.device == b.device && a.image == b.image && a.image_sha256 == b.image_sha256 && a.result == b.result &&
           a.exit_code == b.exit_code && a.failure == b.failure && a.download_id == b.download_id &&
           device_record_json(a) == device_record_json(b);
}

// Whether the reader takes `row` as one row: a quoted field holds at most
// report_row_line_limit lines, and none after its first starts a record or
// is a header line (there the reader takes the field for one a power loss cut).
bool readable_as_one_row(const std::string& row) {
    size_t lines = 1;
    for (size_t at = row.find('\n'); at != std::string::npos; at = row.find('\n', at + 1)) {
        ++lines;
        const size_t end = row.find('\n', at + 1);
        if (breaks_open_record(*find_report_format("csv"),
                               std::string_view(row).substr(at + 1, end == std::string::npos ? end : end - at - 1)))
            return false;
    }
    return lines <= report_row_line_limit;
}

// `text` holds exactly one record: returns it.
ReportEntry only_entry(const std::string& text, const char* what) {
    ReportContents contents;
    read_report("again", text, contents);
    check(contents.entries.size() == 1 && contents.problems.empty(), what);
    return contents.entries[0];
}

void round_trip(const ReportEntry& entry) {
    const std::string json = device_record_json(record_of(entry)) + "\n";
    const ReportEntry from_json = only_entry(json, "a record written as JSON reads back as one record");
    check(!all_utf8(entry) || same_record(from_json, entry), "a record written as JSON reads back with its fields");
    check(device_record_json(record_of(only_entry(json, "once more"))) + "\n" ==
              device_record_json(record_of(from_json)) + "\n",
          "after one round a record writes the same line");

    const std::string row = delimited_row(record_of(entry), ',');
    if (!readable_as_one_row(row)) return;
    const std::string csv = find_report_format("csv")->header() + "\n" + row + "\n";
    const ReportEntry from_csv = only_entry(csv, "a record written as CSV reads back as one record");
    check(same_record(from_csv, entry), "a record written as CSV reads back with its fields");
    check(from_csv.seconds == from_json.seconds, "CSV and JSON give the same seconds");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    ReportContents contents;
    read_report("fuzz.jsonl", text, contents);

    size_t lines = 0;
    for (char c : text) lines += c == '\n';
    if (!text.empty() && text.back() != '\n') ++lines;
    size_t previous = 0;
    for (const ReportEntry& entry : contents.entries) {
        check(entry.file == "fuzz.jsonl" && entry.line > previous && entry.line <= lines,
              "records are lines of the file, in order");
        previous = entry.line;
        check(!entry.time.empty() && !entry.station.empty() && !entry.port.empty(), "a record has time, station, port");
        check(entry.exit_code ? *entry.exit_code >= 0 && *entry.exit_code <= 255 : entry.started,
              "a record has an exit code unless it is a start");
        check(!entry.seconds || (*entry.seconds >= 0 && std::isfinite(*entry.seconds)),
              "seconds are a finite number at least 0");
        for (const ReportProblem& problem : contents.problems) check(problem.line != entry.line, "a line is one thing");
    }
    previous = 0;
    for (const ReportProblem& problem : contents.problems) {
        check(problem.line > previous && problem.line <= lines && !problem.text.empty(),
              "problems are lines, in order");
        previous = problem.line;
        check(!problem.cut || (text.back() != '\n' && &problem == &contents.problems.back()),
              "only the last line of a file without its line end is cut short");
    }
    for (const ReportEntry& entry : contents.entries) round_trip(entry);
    return 0;
}
