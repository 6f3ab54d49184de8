// Reading the reports that stations write (as `flash --report` appends
// them, in a format of the formats' table: JSON lines, CSV with a header
// line) back into records, for `comflash report`. A line that is not a record is kept as a problem with
// its file and line number; a last line cut short (a station stopped while
// writing it) is told apart from a malformed one.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "report/report_format.h"

namespace comflash::tool {

// A record as a file holds it, and where.
struct ReportEntry : DeviceRecord {
    std::string file;
    size_t line = 0;       // from 1
    bool started = false;  // "started": a download began; its end is a later record

    bool ok() const { return exit_code && *exit_code == 0; }
};

struct ReportProblem {
    std::string file;
    size_t line = 0;   // its first line
    bool cut = false;  // the file's last line, cut short
    std::string text;  // what is wrong with it
    size_t lines = 1;  // how many lines it took: a CSV row cut inside a quoted field takes those up to where it stops
};

struct ReportContents {
    std::vector<ReportEntry> entries;  // in file order
    std::vector<ReportProblem> problems;
    // When set, each record goes to it as it is read, and none to `entries`.
    std::function<void(const ReportEntry&)> on_entry;
};

// What a report file holds, by its first line that is not blank.
struct ReportContent {
    bool empty = true;                     // there is no such line
    const ReportFormat* format = nullptr;  // the format whose file starts so; null for none
    bool earlier_header = false;           // that line is an earlier version's header (fewer columns)
};
ReportContent report_content_of(std::string_view first_line);
// Whether a file of that content takes records of `format` after it.
bool report_content_takes(const ReportContent& content, const ReportFormat& format);

// Whether a record of `format` that goes on past its line end was cut
// before `line`: the line starts a record or is a header line.
bool breaks_open_record(const ReportFormat& format, std::string_view line);

// The longest line read, and the most lines a CSV row's quoted fields span.
constexpr size_t report_line_limit = 64 * 1024;
constexpr size_t report_row_line_limit = 16;

// Reads one file's records as its bytes come, holding one line (or one CSV
// row that spans lines) at a time. The file's format is decided once, by its
// first line that is not blank (a JSON object, exactly a CSV header line);
// in a format with header lines a later line that is exactly one is a
// header, and every other line a record.
class ReportReader {
public:
    ReportReader(std::string file, ReportContents& contents) : file_(std::move(file)), contents_(contents) {}
    // The next bytes of the file.
    void add(std::string_view bytes);
    // The file's end.
    void finish();

private:
    void end_line(bool has_end);
    void take_line(const std::string& line, size_t number, bool has_end);
    void take_record_text(const std::string& text, size_t number, bool has_end);
    void end_open_row(const std::string& why, bool cut);
    void add_problem(size_t number, bool cut, const std::string& why, size_t lines = 1);

    std::string file_;
    ReportContents& contents_;
    std::string line_;  // the line read so far
    bool line_too_long_ = false;
    size_t line_number_ = 0;                // of the last line ended
    const ReportFormat* format_ = nullptr;  // null until a line says
    std::vector<std::string> header_;       // the field names of the records after it
    // A record that goes on over line ends (a quoted field holds them).
    std::string row_;
    size_t row_line_ = 0;   // its first line; 0 for none
    size_t row_lines_ = 0;  // how many lines it has taken
};

// Adds the records of one file's whole `text` (named `file` in problems).
void read_report(const std::string& file, std::string_view text, ReportContents& contents);

}  // namespace comflash::tool
