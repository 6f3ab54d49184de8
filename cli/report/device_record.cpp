#include "report/device_record.h"

#include <algorithm>
#include <cstdio>

#include "json_line.h"

namespace comflash::tool {

namespace {

std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", seconds);
    return text;
}

// The record's values as text in field order, "" for a missing one.
std::vector<std::string> csv_values(const DeviceRecord& r) {
    return {r.time,
            r.station,
            r.tool_version,
            r.port,
            r.device,
            r.usb_serial.value_or(""),
            r.image,
            std::to_string(r.image_bytes),
            r.image_sha256,
            r.info,
            r.cipher,
            r.result.value_or(""),
            r.exit_code ? std::to_string(*r.exit_code) : std::string(),
            r.failure.value_or(""),
            std::to_string(r.segments_programmed),
            std::to_string(r.failed_attempts),
            seconds_text(r.seconds),
            r.device_number ? std::to_string(*r.device_number) : std::string(),
            r.download_id.value_or("")};
}

// The column of `usb_serial`, written as text.
constexpr size_t usb_serial_column = 5;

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

std::string csv_field(const std::string& value, bool as_text = false) {
    const bool guard = needs_guard(value, as_text);
    if (!guard && value.find_first_of(",\"\r\n") == std::string::npos) return value;
    std::string quoted = guard ? "\"'" : "\"";
    for (char c : value) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

std::string csv_row(const std::vector<std::string>& values, size_t text_column = size_t(-1)) {
    std::string row;
    for (size_t i = 0; i < values.size(); ++i) row += (i == 0 ? "" : ",") + csv_field(values[i], i == text_column);
    return row;
}

}  // namespace

const std::vector<std::string>& device_record_fields() {
    static const std::vector<std::string> fields = {"time",
                                                    "station",
                                                    "tool_version",
                                                    "port",
                                                    "device",
                                                    "usb_serial",
                                                    "image",
                                                    "image_bytes",
                                                    "image_sha256",
                                                    "info",
                                                    "cipher",
                                                    "result",
                                                    "exit_code",
                                                    "failure",
                                                    "segments_programmed",
                                                    "failed_attempts",
                                                    "seconds",
                                                    "device_number",
                                                    "download_id"};
    return fields;
}

std::string device_record_json(const DeviceRecord& r) {
    Json o;
    o["time"] = r.time;
    o["station"] = r.station;
    o["tool_version"] = r.tool_version;
    o["port"] = r.port;
    o["device"] = r.device;
    o["usb_serial"] = or_null(r.usb_serial);
    o["image"] = r.image;
    o["image_bytes"] = r.image_bytes;
    o["image_sha256"] = r.image_sha256;
    o["info"] = r.info;
    o["cipher"] = r.cipher;
    o["result"] = or_null(r.result);
    o["exit_code"] = or_null(r.exit_code);
    o["failure"] = or_null(r.failure);
    o["segments_programmed"] = r.segments_programmed;
    o["failed_attempts"] = r.failed_attempts;
    // Milliseconds as a number, not as a float's rounding of them.
    o["seconds"] = Json::parse(seconds_text(r.seconds));
    o["device_number"] = or_null(r.device_number);
    o["download_id"] = or_null(r.download_id);
    return to_json_line(o);
}

std::string device_record_csv(const DeviceRecord& record) { return csv_row(csv_values(record), usb_serial_column); }

std::string device_record_csv_header() { return csv_row(device_record_fields()); }

const std::vector<std::string>& device_record_csv_headers() {
    // Each earlier tool wrote the fields up to one of these, the new ones
    // having been added at the end.
    static const std::vector<std::string> headers = [] {
        const std::vector<std::string>& fields = device_record_fields();
        std::vector<std::string> all;
        for (const char* last : {"download_id", "device_number", "seconds"}) {
            const auto end = std::find(fields.begin(), fields.end(), last) + 1;
            all.push_back(csv_row(std::vector<std::string>(fields.begin(), end)));
        }
        return all;
    }();
    return headers;
}

std::string csv_unguarded_value(const std::string& field, const std::string& value) {
    const bool guarded =
        value.size() >= 2 && value.front() == '\'' && needs_guard(value.substr(1), field == "usb_serial");
    return guarded ? value.substr(1) : value;
}

}  // namespace comflash::tool
