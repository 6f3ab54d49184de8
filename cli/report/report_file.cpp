/*
 * Reads the text of a report back into entries, with JSON lines and CSV rows allowed in the same
 * file. Each record first becomes a map from field name to text, so that one function can check
 * both forms. CSV rows depend on the header line read most recently before them. A record that
 * cannot be read is added to the problems with its file and line, and reading goes on with the
 * next one.
 */
#include "report/report_file.h"

#include <algorithm>
#include <cstdlib>
#include <map>

#include "json_line.h"

namespace comflash::tool {

namespace {

// A record's fields as text, however the file wrote them; a JSON null or an
// empty CSV field is missing.
using Fields = std::map<std::string, std::string>;

// Fills `entry` from `fields`; empty, or what is wrong.
std::string entry_from(const Fields& fields, ReportEntry& entry) {
    // A field that is absent and one that is empty look the same to the checks below, so the
    // number parsers are not given an empty text.
    const auto get = [&](const char* name) -> std::optional<std::string> {
        const auto it = fields.find(name);
        if (it == fields.end() || it->second.empty()) return std::nullopt;
        return it->second;
    };
    // These three must be present before they are dereferenced below.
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
    // A missing result compares unequal to the string, so `started` is then false.
    entry.started = entry.result == std::string("started");
    if (const auto code = get("exit_code")) {
        char* end = nullptr;
        const long value = std::strtol(code->c_str(), &end, 10);
        // `end` stops at the first character that is not part of the number: "3x" leaves it at 'x'
        // and is refused, as is "256" by the range.
        if (*end != '\0' || value < 0 || value > 255) return "its exit_code '" + *code + "' is not an exit code";
        entry.exit_code = int(value);
    } else if (!entry.started) {
        return "it has no exit_code";
    }
    if (const auto number = get("device_number")) {
        char* end = nullptr;
        const unsigned long value = std::strtoul(number->c_str(), &end, 10);
        // Unlike a bad exit code, a bad device number is dropped and the record kept. The upper
        // bound makes the cast lossless where unsigned long is wider than unsigned.
        if (*end == '\0' && value > 0 && value <= 0xFFFFFFFFul) entry.device_number = unsigned(value);
    }
    if (const auto seconds = get("seconds")) {
        char* end = nullptr;
        const double value = std::strtod(seconds->c_str(), &end);
        // Written as a negation so that "nan", which strtod accepts, is refused along with
        // negative values.
        if (*end != '\0' || !(value >= 0)) return "its seconds '" + *seconds + "' is not a number of seconds";
        entry.seconds = value;
    }
    return {};
}

std::string json_fields(const std::string& line, Fields& fields) {
    // The last argument turns off exceptions; a parse error gives a discarded value instead.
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

// One CSV row (RFC 4180): false when a quoted field has no end in `row`.
bool csv_split(const std::string& row, std::vector<std::string>& values) {
    // Starts with one empty field and adds another at each comma, so "a,,b" gives three values and
    // the middle one is empty.
    values.assign(1, std::string());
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
    return !quoted;
}

// A CSV value as the record had it: the writer puts an apostrophe before a
// value that a spreadsheet would take for a formula.
std::string unguarded_value(const std::string& value) {
    // Only an apostrophe directly before one of these characters is taken off: "'=1" becomes "=1",
    // while "'abc" stays as it is.
    const bool guarded =
        value.size() >= 2 && value[0] == '\'' && std::string("=+-@\t\r").find(value[1]) != std::string::npos;
    return guarded ? value.substr(1) : value;
}

// Whether `text` holds an odd number of quotes: a quoted field goes on.
bool open_quote(const std::string& text) {
    size_t quotes = 0;
    // Doubled quotes add two and leave the parity alone: "a""b has three quotes, so the field is
    // still open.
    for (char c : text) quotes += c == '"';
    return quotes % 2 == 1;
}

}  // namespace

void read_report(const std::string& file, const std::string& text, ReportContents& contents) {
    // The writer ends every record with a line end, so a text without one at its end may stop in
    // the middle of a record.
    const bool ends_whole = text.empty() || text.back() == '\n';
    std::vector<std::string> header;  // of the CSV rows
    size_t number = 0;
    size_t start = 0;
    // Moves `start` and `number` on together, so `number` counts physical lines, blank ones and
    // those inside quoted fields included.
    const auto next_line = [&] {
        const size_t end = text.find('\n', start);
        std::string row = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        ++number;
        start = end == std::string::npos ? text.size() : end + 1;
        return row;
    };
    while (start < text.size()) {
        std::string row = next_line();
        // Saved before further lines are joined on, so an entry or a problem points to the line
        // where its record begins.
        const size_t line = number;
        const size_t first = row.find_first_not_of(" \t\r");
        if (first == std::string::npos) continue;
        const bool json = row[first] == '{';
        // A quoted CSV field that holds a line end goes on over the next lines.
        while (!json && open_quote(row) && start < text.size()) row += "\n" + next_line();
        // Worked out after the joining, so a record spread over several lines can also be the
        // last.
        const bool last = start >= text.size();

        Fields fields;
        std::string why;
        if (json) {
            why = json_fields(row, fields);
        } else {
            std::vector<std::string> values;
            if (!csv_split(row, values)) {
                why = "a quoted field has no end";
            } else if (std::find(values.begin(), values.end(), "time") != values.end() &&
                       std::find(values.begin(), values.end(), "exit_code") != values.end()) {
                header = values;  // a CSV file's header line
                continue;
            } else if (header.empty()) {
                why = "it is neither a JSON object nor a CSV row after a header line";
            } else if (values.size() != header.size()) {
                why = "it has " + std::to_string(values.size()) + " fields where the header line has " +
                      std::to_string(header.size());
            } else {
                for (size_t i = 0; i < header.size(); ++i) fields[header[i]] = unguarded_value(values[i]);
            }
        }
        ReportEntry entry;
        entry.file = file;
        entry.line = line;
        if (why.empty()) why = entry_from(fields, entry);
        if (why.empty()) {
            contents.entries.push_back(entry);
        } else if (last && !ends_whole) {
            contents.problems.push_back({file, line, true, "the last line is cut short (" + why + ")"});
        } else {
            contents.problems.push_back({file, line, false, "not a record: " + why});
        }
    }
}

}  // namespace comflash::tool
