// Rows of delimited text written from the field table, and read back.
#include "report/delimited_text.h"

#include <algorithm>

namespace comflash::tool {

namespace {

// A spreadsheet takes a field that starts with one of these as a formula
// (a port named "=cmd|...", a device's own serial number).
bool read_as_formula(const std::string& value) {
    return !value.empty() && std::string("=+-@\t\r").find(value.front()) != std::string::npos;
}

// A spreadsheet reads a USB serial number that starts with a digit or a
// point as a number or a date ("0001" as 1, "1E5" as 100000, "12-05" as a
// date); written as text it keeps its digits, as `info` does with its 0x.
bool read_as_number(const std::string& value) {
    return !value.empty() && std::string("0123456789.").find(value.front()) != std::string::npos;
}

// Such a value gets a leading apostrophe, which the spreadsheet shows as
// text and hides. So that the reader can take the apostrophe off again
// exactly, a value that starts with an apostrophe before what would get one
// gets one too.
bool needs_guard(const std::string& value, bool as_text) {
    if (read_as_formula(value) || (as_text && read_as_number(value))) return true;
    return value.size() > 1 && value.front() == '\'' && needs_guard(value.substr(1), as_text);
}

std::string quoted_value(const std::string& value, char separator, bool as_text) {
    const bool guard = needs_guard(value, as_text);
    if (!guard && value.find_first_of(std::string("\"\r\n") + separator) == std::string::npos) return value;
    std::string quoted = guard ? "\"'" : "\"";
    for (char c : value) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

std::string joined(const std::vector<std::string>& names, char separator) {
    std::string line;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) line += separator;
        line += quoted_value(names[i], separator, false);
    }
    return line;
}

// Whether `text` holds an odd number of quotes: a quoted field goes on after it.
bool odd_quotes(std::string_view text) { return std::count(text.begin(), text.end(), '"') % 2 == 1; }

}  // namespace

std::string delimited_row(const DeviceRecord& record, char separator) {
    std::string row;
    bool first = true;
    for (const RecordField& field : record_fields()) {
        if (!first) row += separator;
        first = false;
        row += quoted_value(field.text(record).value_or(""), separator, field.kind == FieldKind::digits_as_text);
    }
    return row;
}

std::vector<std::string> delimited_values(std::string_view row, char separator) {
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
        } else if (c == separator) {
            values.emplace_back();
        } else if (c != '\r') {
            values.back() += c;
        }
    }
    return values;
}

bool starts_delimited_record(std::string_view line, char separator) {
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
    return line.compare(i, 2, std::string("Z") + separator) == 0;
}

std::string csv_unguarded_value(const std::string& field, const std::string& value) {
    const RecordField* known = find_record_field(field);
    const bool as_text = known != nullptr && known->kind == FieldKind::digits_as_text;
    const bool guarded = value.size() >= 2 && value.front() == '\'' && needs_guard(value.substr(1), as_text);
    return guarded ? value.substr(1) : value;
}

ReportFormat delimited_format(const char* name, const std::string& label, char separator) {
    ReportFormat format;
    format.name = name;
    format.records = label + " records";
    format.first_line = "a " + label + " header line";
    format.row = [separator](const DeviceRecord& record) { return delimited_row(record, separator); };
    for (const std::vector<std::string>& names : device_record_field_versions()) {
        format.headers.push_back(joined(names, separator));
    }
    format.header_names = [separator](std::string_view line) { return delimited_values(line, separator); };
    format.values = [separator](const std::string& text, const std::vector<std::string>& names, RecordValues& values) {
        const std::vector<std::string> row = delimited_values(text, separator);
        if (row.size() != names.size()) {
            return "it has " + std::to_string(row.size()) + " fields where the header line has " +
                   std::to_string(names.size());
        }
        for (size_t i = 0; i < names.size(); ++i) values[names[i]] = csv_unguarded_value(names[i], row[i]);
        return std::string();
    };
    format.goes_on = [](const std::string& text) { return odd_quotes(text); };
    format.starts_record = [separator](std::string_view line) { return starts_delimited_record(line, separator); };
    return format;
}

}  // namespace comflash::tool
