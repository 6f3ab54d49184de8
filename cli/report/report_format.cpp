// The formats' table: JSON lines and CSV, and what a report's name and its
// first line say of its format.
#include "report/report_format.h"

#include <algorithm>
#include <cctype>

#include "report/delimited_text.h"

namespace comflash::tool {

namespace {

// One JSON object per line, without a header line.
ReportFormat json_lines() {
    // The header and multi-line members stay empty: header_version then finds nothing, and the
    // reader tests goes_on and starts_record before it relies on them.
    ReportFormat format;
    format.name = "jsonl";
    format.records = "JSON lines";
    format.first_line = "a JSON record";
    format.row = device_record_json;
    // Only the opening brace is looked at. A damaged first record still marks the file as JSON
    // lines, and values then reports what is wrong with it.
    format.starts = [](std::string_view line) {
        const size_t first = line.find_first_not_of(" \t\r");
        return first != std::string_view::npos && line[first] == '{';
    };
    format.values = [](const std::string& text, const std::vector<std::string>&, RecordValues& values) {
        return json_record_values(text, values);
    };
    return format;
}

std::string lower(std::string text) {
    // The cast matters: std::tolower is undefined for a negative char, which a UTF-8 byte may be.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return char(std::tolower(static_cast<unsigned char>(c))); });
    return text;
}

}  // namespace

std::optional<size_t> ReportFormat::header_version(std::string_view line) const {
    // One '\r' is dropped so that a header with a CRLF line end still matches; otherwise the match
    // is exact.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto found = std::find(headers.begin(), headers.end(), line);
    if (found == headers.end()) return std::nullopt;
    return size_t(found - headers.begin());
}

const std::vector<ReportFormat>& report_formats() {
    // Built on the first call and never changed, so pointers to its elements stay valid and can
    // serve as a format's identity. The order matters: the first is the default.
    static const std::vector<ReportFormat> formats = {
        json_lines(),
        delimited_format("csv", "CSV", ','),
    };
    return formats;
}

const ReportFormat* find_report_format(const std::string& name) {
    for (const ReportFormat& format : report_formats()) {
        if (name == format.name) return &format;
    }
    return nullptr;
}

const ReportFormat& report_format_for_path(const std::string& path) {
    // Only the end of the name counts: "run.CSV" gives csv, while "run.csv.bak" falls through to
    // the default.
    const std::string name = lower(path);
    for (const ReportFormat& format : report_formats()) {
        const std::string extension = std::string(".") + format.name;
        if (name.size() >= extension.size() &&
            name.compare(name.size() - extension.size(), std::string::npos, extension) == 0) {
            return format;
        }
    }
    return report_formats().front();
}

std::vector<std::string> report_format_names() {
    std::vector<std::string> names;
    for (const ReportFormat& format : report_formats()) names.emplace_back(format.name);
    return names;
}

std::string report_format_default_help() {
    std::string text;
    for (const ReportFormat& format : report_formats()) {
        // The default is left out here because the closing "else" names it.
        if (&format == &report_formats().front()) continue;
        text += std::string(format.name) + " for a FILE ending in ." + format.name + ", ";
    }
    return text + "else " + report_formats().front().name;
}

std::string report_first_lines() {
    std::string text = "neither";
    for (const ReportFormat& format : report_formats()) {
        text += (&format == &report_formats().front() ? " " : " nor ") + format.first_line;
    }
    return text;
}

}  // namespace comflash::tool
