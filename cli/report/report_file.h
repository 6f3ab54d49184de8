// Reading the reports that stations write (JSON lines or CSV with a header
// line, as `flash --report` appends them) back into records, for
// `comflash report`. A line that is not a record is kept as a problem with
// its file and line number; a last line cut short (a station stopped while
// writing it) is told apart from a malformed one.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace comflash::tool {

struct ReportEntry {
    std::string file;
    size_t line = 0;       // from 1
    bool started = false;  // "started": a download began; its end is a later record of the port
    std::string time;
    std::string station;
    std::string port;
    std::string device;
    std::optional<unsigned> device_number;  // the port's count, when the record has it
    std::string image;
    std::string image_sha256;
    std::optional<std::string> result;
    std::optional<int> exit_code;
    std::optional<std::string> failure;
    std::optional<double> seconds;

    bool ok() const { return exit_code && *exit_code == 0; }
};

struct ReportProblem {
    std::string file;
    size_t line = 0;
    bool cut = false;  // the file's last line, cut short
    std::string text;  // what is wrong with it
};

struct ReportContents {
    std::vector<ReportEntry> entries;  // in file order
    std::vector<ReportProblem> problems;
};

// Adds the records of one file's `text` (named `file` in problems).
// Each line that starts with "{" is a JSON record; other lines are CSV rows
// after their header line.
void read_report(const std::string& file, const std::string& text, ReportContents& contents);

}  // namespace comflash::tool
