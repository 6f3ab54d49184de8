// One line of a station's report: a device, the image it was given and how
// its download ended. Written as a JSON object or as a CSV row with the same
// fields in the same order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace comflash::tool {

struct DeviceRecord {
    std::string time;     // when the download ended, UTC, ISO 8601 with milliseconds
    std::string station;  // host name
    std::string tool_version;
    std::string port;    // as given to --port
    std::string device;  // what it resolved to, links followed
    std::optional<std::string> usb_serial;
    std::string image;
    uint64_t image_bytes = 0;
    std::string image_sha256;
    std::string info;    // the information value: 0x and 16 hex digits, as `comflash info` shows it
    std::string cipher;  // "none" or "AES-128 ECB"
    // The library's RESULT_ name (the code in hex when it has none); none
    // when the process that ran the download ended without telling;
    // "started" in the record written as the download begins.
    std::optional<std::string> result;
    std::optional<int> exit_code = 0;    // none in a "started" record
    std::optional<std::string> failure;  // why the last failed attempt failed; none when no attempt failed
    uint32_t segments_programmed = 0;
    uint32_t failed_attempts = 0;
    double seconds = 0;
    // The station's count of devices on this port (1 for its first); none
    // outside a station.
    std::optional<uint64_t> device_number;
    // The same in a download's "started" record and its end record, and in
    // no other: pairs them however many stations share a name and a port.
    // None in records of tools before it.
    std::optional<std::string> download_id;
};

// The field names, in order: the CSV header and the JSON keys.
const std::vector<std::string>& device_record_fields();

// One JSON object without the line end, every field in it; what is not known
// is null.
std::string device_record_json(const DeviceRecord& record);
// One CSV row (RFC 4180 quoting) without the line end; missing values are empty.
// A value a spreadsheet would run as a formula, and a USB serial number it
// would read as a number ("0001" as 1), gets an apostrophe before it.
std::string device_record_csv(const DeviceRecord& record);
std::string device_record_csv_header();
// Every header line this tool has written, the current one first: a CSV
// file's header is a line that is exactly one of them.
const std::vector<std::string>& device_record_csv_headers();

// A CSV value of `field` as the record had it, the apostrophe the writer put
// before it taken off.
std::string csv_unguarded_value(const std::string& field, const std::string& value);

}  // namespace comflash::tool
