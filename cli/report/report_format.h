// The formats a report can be written in: one row each, so that a format is
// added in one place. A row writes a file (its header line, its records) and
// reads one back (how its first line is told, how a record's text becomes
// its values); the table gives --report-format its allowed values and its
// help, and the reader of reports the formats it tells apart.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "report/device_record.h"

namespace comflash::tool {

struct ReportFormat {
    // As --report-format takes it; a report named *.NAME (any case) is in
    // it unless another is given.
    const char* name = "";
    std::string records;     // what a file of it holds, in messages: "CSV records"
    std::string first_line;  // what a file of it starts with, in messages: "a CSV header line"
    std::function<std::string(const DeviceRecord& record)> row;  // one record, without the line end
    // Every header line it has written, the one a new file starts with
    // first; none for a format without one.
    std::vector<std::string> headers;
    // For a format without a header line: whether a file's first line that
    // is not blank is one of its records.
    std::function<bool(std::string_view line)> starts;
    // The field names a header line gives the rows after it.
    std::function<std::vector<std::string>(std::string_view line)> header_names;
    // One record's values from its text, under a header of `names`; "" or
    // what is wrong with it.
    std::function<std::string(const std::string& text, const std::vector<std::string>& names, RecordValues& values)>
        values;
    // For a format whose record may take several lines: whether a record's
    // text so far goes on past its line end, and whether `line` begins as
    // a record the writer wrote begins (a record that goes on into such a
    // line, or into a header line, was cut). Null for one line per record.
    std::function<bool(const std::string& text)> goes_on;
    std::function<bool(std::string_view line)> starts_record;

    // The line a new file starts with; "" for none.
    std::string header() const { return headers.empty() ? std::string() : headers.front(); }
    // Which of `headers` `line` is (its line end taken off): 0 for the
    // current one; none when it is no header line.
    std::optional<size_t> header_version(std::string_view line) const;
};

// Every format, the default first.
const std::vector<ReportFormat>& report_formats();
// The format called `name`; null for none.
const ReportFormat* find_report_format(const std::string& name);
// The format a report named `path` is written in when none is given: the
// one its extension names (".csv", any case), the default otherwise.
const ReportFormat& report_format_for_path(const std::string& path);
// The names, in the table's order.
std::vector<std::string> report_format_names();
// Which format a report's name gives, for the help: "csv for a FILE ending
// in .csv, else jsonl".
std::string report_format_default_help();
// What a report starts with, for a file that does not: "neither a JSON
// record nor a CSV header line".
std::string report_first_lines();

}  // namespace comflash::tool
