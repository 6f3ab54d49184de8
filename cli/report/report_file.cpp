// The reader of report files: lines, rows over several lines, problems;
// what each line means is the format's.
#include "report/report_file.h"

namespace comflash::tool {

namespace {

// The set includes '\r', so the empty lines of a file with CRLF line ends count as blank too; an
// empty string does as well.
bool blank(const std::string& line) { return line.find_first_not_of(" \t\r") == std::string::npos; }

}  // namespace

ReportContent report_content_of(std::string_view first_line) {
    ReportContent content;
    if (blank(std::string(first_line))) return content;
    content.empty = false;
    for (const ReportFormat& format : report_formats()) {
        const std::optional<size_t> version = format.header_version(first_line);
        if (version || (format.starts && format.starts(first_line))) {
            content.format = &format;
            // Index 0 is the header a new file starts with, so only a match at 1 or above is an
            // earlier one. A format told by starts alone has no index and counts as current.
            content.earlier_header = version.value_or(0) > 0;
            return content;
        }
    }
    return content;
}

// Formats are compared by address, which works because both sides point into the one table of
// report_formats(); a copy of a ReportFormat would not match.
bool report_content_takes(const ReportContent& content, const ReportFormat& format) {
    return content.empty || (content.format == &format && !content.earlier_header);
}

bool breaks_open_record(const ReportFormat& format, std::string_view line) {
    // The index is tested for presence, not value: the current header, at 0, breaks an open record
    // too.
    return format.header_version(line) || (format.starts_record && format.starts_record(line));
}

// The bytes may be split anywhere. What follows the last line end waits in line_ for the next
// call, or for finish().
void ReportReader::add(std::string_view bytes) {
    while (!bytes.empty()) {
        const size_t end = bytes.find('\n');
        const std::string_view part = bytes.substr(0, end);
        if (!line_too_long_) {
            // A line of exactly 65536 bytes still fits. Past that the text is dropped and the flag
            // skips the rest up to the line end, so memory stays bounded whatever the file holds.
            if (line_.size() + part.size() > report_line_limit) {
                line_too_long_ = true;
                line_.clear();
                line_.shrink_to_fit();
            } else {
                line_.append(part);
            }
        }
        if (end == std::string_view::npos) return;
        end_line(true);
        bytes.remove_prefix(end + 1);
    }
}

void ReportReader::finish() {
    // A last line without a line end is still in line_; without this call it would be lost. It
    // leaves no row open, so the check below fires only when the file stopped after a complete
    // line.
    if (!line_.empty() || line_too_long_) end_line(false);
    if (row_line_ != 0) end_open_row("a quoted field has no end", false);
}

void ReportReader::add_problem(size_t number, bool cut, const std::string& why, size_t lines) {
    contents_.problems.push_back(
        {file_, number, cut, cut ? "the last line is cut short (" + why + ")" : "not a record: " + why, lines});
}

void ReportReader::end_open_row(const std::string& why, bool cut) {
    add_problem(row_line_, cut, why, row_lines_);
    row_.clear();
    row_line_ = 0;
    row_lines_ = 0;
}

void ReportReader::end_line(bool has_end) {
    const size_t number = ++line_number_;
    const std::string line = std::move(line_);
    // A moved-from string has an unspecified value, so it is emptied before the next line is
    // gathered.
    line_.clear();
    if (line_too_long_) {
        line_too_long_ = false;
        // The open row is reported before the long line, which keeps the problems in file order.
        if (row_line_ != 0) end_open_row("a quoted field has no end before line " + std::to_string(number), false);
        add_problem(number, !has_end, "it is longer than " + std::to_string(report_line_limit / 1024) + " KiB");
        return;
    }
    if (row_line_ != 0) {
        // A CSV row that a quoted field carries over line ends.
        if (breaks_open_record(*format_, line)) {
            // Only the open row is given up: control goes on to take_line below, which reads this
            // line afresh, so a cut row does not take the next record with it.
            end_open_row("a quoted field has no end before line " + std::to_string(number) +
                             ", which starts a new record",
                         false);
        } else if (row_lines_ == report_row_line_limit || row_.size() + line.size() >= report_line_limit) {
            // A row takes at most 16 lines. The >= leaves room for the '\n' that joins the line:
            // 65535 bytes of text and one line end make exactly the limit. This line, too, is then
            // read on its own.
            end_open_row("a quoted field runs on past " + std::to_string(row_lines_) + " lines", false);
        } else {
            row_ += '\n';
            row_ += line;
            ++row_lines_;
            if (!format_->goes_on(row_)) {
                const std::string row = std::move(row_);
                const size_t first = row_line_;
                row_.clear();
                row_line_ = 0;
                row_lines_ = 0;
                take_record_text(row, first, has_end);
            } else if (!has_end) {
                end_open_row("a quoted field has no end", true);
            }
            return;
        }
    }
    take_line(line, number, has_end);
}

void ReportReader::take_line(const std::string& line, size_t number, bool has_end) {
    if (blank(line)) return;
    if (format_ == nullptr) {
        // When no format fits, format_ stays null and the next line that is not blank is tried in
        // turn.
        format_ = report_content_of(line).format;
        if (format_ == nullptr) {
            add_problem(number, !has_end, "it is " + report_first_lines() + ", one of which a report starts with");
            return;
        }
    }
    if (format_->header_version(line)) {
        header_ = format_->header_names(line);
    } else if (format_->goes_on && format_->goes_on(line)) {
        // A quoted field that holds a line end goes on over the next lines.
        if (!has_end) {
            add_problem(number, true, "a quoted field has no end");
            return;
        }
        row_ = line;
        row_line_ = number;
        row_lines_ = 1;
    } else {
        take_record_text(line, number, has_end);
    }
}

// A last line without its line end is still taken when its values are complete; has_end only
// decides whether a failure is called cut or malformed.
void ReportReader::take_record_text(const std::string& text, size_t number, bool has_end) {
    RecordValues values;
    ReportEntry entry;
    entry.file = file_;
    entry.line = number;
    std::string why = format_->values(text, header_, values);
    if (why.empty()) why = device_record_from(values, entry);
    entry.started = entry.result == std::string("started");
    if (why.empty()) {
        // The callback gets a reference to a local, valid only during the call.
        if (contents_.on_entry) contents_.on_entry(entry);
        else contents_.entries.push_back(std::move(entry));
    } else {
        add_problem(number, !has_end, why);
    }
}

void read_report(const std::string& file, std::string_view text, ReportContents& contents) {
    ReportReader reader(file, contents);
    reader.add(text);
    reader.finish();
}

}  // namespace comflash::tool
