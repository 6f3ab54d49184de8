#include "report/report_file.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

#include "json_line.h"

namespace comflash::tool {

namespace {

// A record's fields as text, however the file wrote them; a JSON null or an
// empty CSV field is missing.
using Fields = std::map<std::string, std::string>;

bool all_digits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A count as the writer writes it: decimal digits, nothing before or after.
std::optional<uint64_t> strict_count(const std::string& text, uint64_t largest) {
    if (!all_digits(text) || text.size() > 19) return std::nullopt;
    uint64_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    if (value > largest) return std::nullopt;
    return value;
}

// Seconds as the writer (or a JSON number) writes them: digits, a point and
// digits, an exponent; no sign, no spaces, no hex, no "inf".
std::optional<double> strict_seconds(const std::string& text) {
    size_t i = 0;
    const auto digits = [&] {
        const size_t from = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        return i > from;
    };
    if (!digits()) return std::nullopt;
    if (i < text.size() && text[i] == '.') {
        ++i;
        if (!digits()) return std::nullopt;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        if (!digits()) return std::nullopt;
    }
    if (i != text.size()) return std::nullopt;
    double value = 0;
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
    if (parsed.ec != std::errc() || !std::isfinite(value)) return std::nullopt;
    return value;
}

// Fills `entry` from `fields`; empty, or what is wrong.
std::string entry_from(const Fields& fields, ReportEntry& entry) {
    const auto get = [&](const char* name) -> std::optional<std::string> {
        const auto it = fields.find(name);
        if (it == fields.end() || it->second.empty()) return std::nullopt;
        return it->second;
    };
    for (const char* name : {"time", "station", "port"}) {
        if (!get(name)) return std::string("it has no ") + name;
    }
    entry.time = *get("time");
    entry.station = *get("station");
    entry.port = *get("port");
    entry.device = get("device").value_or("");
    entry.image = get("image").value_or("");
    entry.image_sha256 = get("image_sha256").value_or("");
    entry.result = get("result");
    entry.failure = get("failure");
    entry.download_id = get("download_id");
    entry.started = entry.result == std::string("started");
    if (const auto code = get("exit_code")) {
        const std::optional<uint64_t> value = strict_count(*code, 255);
        if (!value) return "its exit_code '" + *code + "' is not an exit code";
        entry.exit_code = int(*value);
    } else if (!entry.started) {
        return "it has no exit_code";
    }
    if (const auto number = get("device_number")) {
        const std::optional<uint64_t> value = strict_count(*number, 0xFFFFFFFFu);
        if (value && *value > 0) entry.device_number = unsigned(*value);
    }
    if (const auto seconds = get("seconds")) {
        entry.seconds = strict_seconds(*seconds);
        if (!entry.seconds) return "its seconds '" + *seconds + "' is not a number of seconds";
    }
    return {};
}

std::string json_fields(const std::string& line, Fields& fields) {
    const Json value = Json::parse(line, nullptr, false);
    if (value.is_discarded()) return "it is not JSON";
    if (!value.is_object()) return "it is not a JSON object";
    for (const auto& item : value.items()) {
        const Json& v = item.value();
        if (v.is_string()) fields[item.key()] = v.get<std::string>();
        else if (v.is_number() || v.is_boolean()) fields[item.key()] = v.dump();
        else if (!v.is_null()) return "its " + item.key() + " is not a plain value";
    }
    return {};
}

// One CSV row (RFC 4180) whose quotes are balanced.
std::vector<std::string> csv_split(const std::string& row) {
    std::vector<std::string> values(1);
    bool quoted = false;
    for (size_t i = 0; i < row.size(); ++i) {
        const char c = row[i];
        if (quoted) {
            if (c != '"') values.back() += c;
            else if (i + 1 < row.size() && row[i + 1] == '"') values.back() += '"', ++i;
            else quoted = false;
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            values.emplace_back();
        } else if (c != '\r') {
            values.back() += c;
        }
    }
    return values;
}

// Whether `text` holds an odd number of quotes: a quoted field goes on after it.
bool odd_quotes(const std::string& text) { return std::count(text.begin(), text.end(), '"') % 2 == 1; }

std::string_view without_line_end(std::string_view line) {
    return !line.empty() && line.back() == '\r' ? line.substr(0, line.size() - 1) : line;
}

bool blank(const std::string& line) { return line.find_first_not_of(" \t\r") == std::string::npos; }

bool starts_json(const std::string& line) {
    const size_t first = line.find_first_not_of(" \t\r");
    return first != std::string::npos && line[first] == '{';
}

}  // namespace

// Whether `line` begins as a record the writer wrote begins: its time
// ("2026-12-25T11:28:27.514Z") and the comma after it. A quoted field that
// has not ended by such a line was cut (a power loss) and goes no further.
bool starts_csv_record(std::string_view line) {
    const char* pattern = "dddd-dd-ddTdd:dd:dd";
    size_t i = 0;
    for (; pattern[i] != '\0'; ++i) {
        if (i >= line.size()) return false;
        const bool digit = line[i] >= '0' && line[i] <= '9';
        if (pattern[i] == 'd' ? !digit : line[i] != pattern[i]) return false;
    }
    if (i < line.size() && line[i] == '.') {
        ++i;
        while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
    }
    return line.compare(i, 2, "Z,") == 0;
}

bool breaks_quoted_field(std::string_view line) {
    const ReportContent content = report_content_of(line);
    return starts_csv_record(line) || content == ReportContent::csv || content == ReportContent::older_csv;
}

ReportContent report_content_of(std::string_view first_line) {
    const std::string line(first_line);
    if (blank(line)) return ReportContent::empty;
    if (starts_json(line)) return ReportContent::json_lines;
    const std::vector<std::string>& headers = device_record_csv_headers();
    const auto found = std::find(headers.begin(), headers.end(), without_line_end(first_line));
    if (found == headers.begin()) return ReportContent::csv;
    if (found != headers.end()) return ReportContent::older_csv;
    return ReportContent::other;
}

bool report_content_takes(ReportContent content, const ReportFormat& format) {
    const bool csv = !format.header().empty();
    return content == ReportContent::empty || content == (csv ? ReportContent::csv : ReportContent::json_lines);
}

void ReportReader::add(std::string_view bytes) {
    while (!bytes.empty()) {
        const size_t end = bytes.find('\n');
        const std::string_view part = bytes.substr(0, end);
        if (!line_too_long_) {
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
    line_.clear();
    if (line_too_long_) {
        line_too_long_ = false;
        if (row_line_ != 0) end_open_row("a quoted field has no end before line " + std::to_string(number), false);
        add_problem(number, !has_end, "it is longer than " + std::to_string(report_line_limit / 1024) + " KiB");
        return;
    }
    if (row_line_ != 0) {
        // A CSV row that a quoted field carries over line ends.
        if (breaks_quoted_field(line)) {
            end_open_row("a quoted field has no end before line " + std::to_string(number) +
                             ", which starts a new record",
                         false);
        } else if (row_lines_ == report_row_line_limit || row_.size() + line.size() >= report_line_limit) {
            end_open_row("a quoted field runs on past " + std::to_string(row_lines_) + " lines", false);
        } else {
            row_ += '\n';
            row_ += line;
            ++row_lines_;
            if (odd_quotes(line)) {
                const std::string row = std::move(row_);
                const size_t first = row_line_;
                row_.clear();
                row_line_ = 0;
                row_lines_ = 0;
                take_record_text(row, first, has_end, false);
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
    const ReportContent content = report_content_of(line);
    if (kind_ == Kind::unknown) {
        if (content == ReportContent::json_lines) {
            kind_ = Kind::json_lines;
        } else if (content == ReportContent::csv || content == ReportContent::older_csv) {
            kind_ = Kind::csv;
        } else {
            add_problem(number, !has_end,
                        "it is neither a JSON record nor a CSV header line, one of which a report starts with");
            return;
        }
    }
    if (kind_ == Kind::json_lines) {
        take_record_text(line, number, has_end, true);
    } else if (content == ReportContent::csv || content == ReportContent::older_csv) {
        header_ = csv_split(std::string(without_line_end(line)));
    } else if (odd_quotes(line)) {
        // A quoted field that holds a line end goes on over the next lines.
        if (!has_end) {
            add_problem(number, true, "a quoted field has no end");
            return;
        }
        row_ = line;
        row_line_ = number;
        row_lines_ = 1;
    } else {
        take_record_text(line, number, has_end, false);
    }
}

void ReportReader::take_record_text(const std::string& text, size_t number, bool has_end, bool json) {
    Fields fields;
    std::string why;
    if (json) {
        why = json_fields(text, fields);
    } else {
        const std::vector<std::string> values = csv_split(text);
        if (values.size() != header_.size()) {
            why = "it has " + std::to_string(values.size()) + " fields where the header line has " +
                  std::to_string(header_.size());
        } else {
            for (size_t i = 0; i < header_.size(); ++i) fields[header_[i]] = csv_unguarded_value(header_[i], values[i]);
        }
    }
    ReportEntry entry;
    entry.file = file_;
    entry.line = number;
    if (why.empty()) why = entry_from(fields, entry);
    if (why.empty()) {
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
