// One line of a station's report: a device, the image it was given and how
// its download ended. Its fields are one table, in the order every format
// writes them: each row gives a field's name, its value as text and whether
// JSON takes that text as a number, and reads the text back.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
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
    std::optional<double> seconds = 0;  // none only in a record read that had none
    // The station's count of devices on this port (1 for its first); none
    // outside a station.
    std::optional<uint64_t> device_number;
    // The same in a download's "started" record and its end record, and in
    // no other: pairs them however many stations share a name and a port.
    // None in records of tools before it.
    std::optional<std::string> download_id;
};

// How a format writes a field's text.
enum class FieldKind {
    text,
    number,  // a JSON number
    // Text that a spreadsheet would read as a number ("0001" as 1): written
    // so that it keeps its digits.
    digits_as_text,
};

// A record's values by field name as a file holds them; a missing one has
// none (JSON null, an empty CSV field).
using RecordValues = std::map<std::string, std::string>;

struct RecordField {
    const char* name;
    FieldKind kind;
    // The value as text; none when it is not known.
    std::function<std::optional<std::string>(const DeviceRecord&)> text;
    // Sets the field from its text (none: the record has no value for it);
    // "" or what is wrong, as "its seconds 'x' is not a number of seconds".
    // Fields are read in the table's order.
    std::function<std::string(const std::optional<std::string>& text, DeviceRecord& record)> read;
    // Added after the first version: a header without it is an earlier
    // version's. Fields are added at the end.
    bool added_later = false;
};

// Every field, in the order the formats write them.
const std::vector<RecordField>& record_fields();
// The field called `name`; null for none.
const RecordField* find_record_field(const std::string& name);
// The field names, in order: the CSV header and the JSON keys.
const std::vector<std::string>& device_record_fields();
// The names of every header this tool has written, the current one first:
// each earlier one ends before a field added later.
const std::vector<std::vector<std::string>>& device_record_field_versions();

// One JSON object without the line end, every field in it; what is not known
// is null.
std::string device_record_json(const DeviceRecord& record);

// The values of one JSON line: a string as it is, a number or boolean as
// JSON writes it, null as missing; "" or what is wrong with the line.
std::string json_record_values(const std::string& line, RecordValues& values);

// Fills `record` from a file's `values`, a field that is not among them
// being missing; "" or what is wrong with them.
std::string device_record_from(const RecordValues& values, DeviceRecord& record);

}  // namespace comflash::tool
