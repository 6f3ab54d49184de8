// The record's fields, one row each, and the JSON form and the reading
// back that they give.
#include "report/device_record.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "json_line.h"

namespace comflash::tool {

namespace {

// Three decimals give milliseconds: 1.23456 becomes "1.235".
std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", seconds);
    return text;
}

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

using Text = std::optional<std::string>;

// A text every record has ("" when it is not known); a line without a
// required one is not a record.
RecordField text(const char* name, std::string DeviceRecord::*member, bool required = false) {
    return {name, FieldKind::text, [member](const DeviceRecord& r) { return Text(r.*member); },
            [member, name, required](const Text& text, DeviceRecord& r) {
                r.*member = text.value_or("");
                return required && !text ? std::string("it has no ") + name : std::string();
            }};
}

RecordField optional_text(const char* name, Text DeviceRecord::*member, FieldKind kind = FieldKind::text) {
    return {name, kind, [member](const DeviceRecord& r) { return r.*member; },
            [member](const Text& text, DeviceRecord& r) {
                r.*member = text;
                return std::string();
            }};
}

// A count every record has; one read that is not a count is not known (0).
template <typename Count>
RecordField count(const char* name, Count DeviceRecord::*member) {
    return {name, FieldKind::number, [member](const DeviceRecord& r) { return Text(std::to_string(r.*member)); },
            [member](const Text& text, DeviceRecord& r) {
                const std::optional<uint64_t> value =
                    text ? strict_count(*text, std::numeric_limits<Count>::max()) : std::nullopt;
                r.*member = Count(value.value_or(0));
                return std::string();
            }};
}

RecordField later(RecordField field) {
    field.added_later = true;
    return field;
}

// A started record has no exit code; every other one has.
RecordField exit_code() {
    return {"exit_code", FieldKind::number,
            [](const DeviceRecord& r) { return r.exit_code ? Text(std::to_string(*r.exit_code)) : std::nullopt; },
            [](const Text& text, DeviceRecord& r) {
                r.exit_code.reset();
                if (!text) return r.result == std::string("started") ? std::string() : "it has no exit_code";
                const std::optional<uint64_t> value = strict_count(*text, 255);
                if (!value) return "its exit_code '" + *text + "' is not an exit code";
                r.exit_code = int(*value);
                return std::string();
            }};
}

// Milliseconds, as "%.3f" writes them: in JSON a number of them, not a
// float's rounding.
RecordField seconds() {
    return {"seconds", FieldKind::number,
            [](const DeviceRecord& r) { return r.seconds ? Text(seconds_text(*r.seconds)) : std::nullopt; },
            [](const Text& text, DeviceRecord& r) {
                r.seconds = text ? strict_seconds(*text) : std::nullopt;
                return text && !r.seconds ? "its seconds '" + *text + "' is not a number of seconds" : std::string();
            }};
}

// The port's count from 1; one read that is not such a count, or is past
// what the dashboard counts in (32 bits), is not known.
RecordField device_number() {
    return {"device_number", FieldKind::number,
            [](const DeviceRecord& r) {
                return r.device_number ? Text(std::to_string(*r.device_number)) : std::nullopt;
            },
            [](const Text& text, DeviceRecord& r) {
                const std::optional<uint64_t> value = text ? strict_count(*text, 0xFFFFFFFFu) : std::nullopt;
                r.device_number = value && *value > 0 ? value : std::nullopt;
                return std::string();
            }};
}

}  // namespace

const std::vector<RecordField>& record_fields() {
    // The exit code is read after the result, which says whether it may be missing.
    static const std::vector<RecordField> fields = {
        text("time", &DeviceRecord::time, true),
        text("station", &DeviceRecord::station, true),
        text("tool_version", &DeviceRecord::tool_version),
        text("port", &DeviceRecord::port, true),
        text("device", &DeviceRecord::device),
        optional_text("usb_serial", &DeviceRecord::usb_serial, FieldKind::digits_as_text),
        text("image", &DeviceRecord::image),
        count("image_bytes", &DeviceRecord::image_bytes),
        text("image_sha256", &DeviceRecord::image_sha256),
        text("info", &DeviceRecord::info),
        text("cipher", &DeviceRecord::cipher),
        optional_text("result", &DeviceRecord::result),
        exit_code(),
        optional_text("failure", &DeviceRecord::failure),
        count("segments_programmed", &DeviceRecord::segments_programmed),
        count("failed_attempts", &DeviceRecord::failed_attempts),
        seconds(),
        later(device_number()),
        later(optional_text("download_id", &DeviceRecord::download_id)),
    };
    return fields;
}

const RecordField* find_record_field(const std::string& name) {
    for (const RecordField& field : record_fields()) {
        if (name == field.name) return &field;
    }
    return nullptr;
}

const std::vector<std::string>& device_record_fields() { return device_record_field_versions().front(); }

const std::vector<std::vector<std::string>>& device_record_field_versions() {
    static const std::vector<std::vector<std::string>> versions = [] {
        std::vector<std::vector<std::string>> all(1);
        for (const RecordField& field : record_fields()) {
            if (field.added_later) all.insert(all.begin() + 1, all.front());
            all.front().emplace_back(field.name);
        }
        return all;
    }();
    return versions;
}

std::string device_record_json(const DeviceRecord& record) {
    Json o;
    for (const RecordField& field : record_fields()) {
        const Text text = field.text(record);
        o[field.name] = !text ? Json(nullptr) : field.kind == FieldKind::number ? Json::parse(*text) : Json(*text);
    }
    return to_json_line(o);
}

std::string json_record_values(const std::string& line, RecordValues& values) {
    const Json value = Json::parse(line, nullptr, false);
    if (value.is_discarded()) return "it is not JSON";
    if (!value.is_object()) return "it is not a JSON object";
    for (const auto& item : value.items()) {
        const Json& v = item.value();
        if (v.is_string()) values[item.key()] = v.get<std::string>();
        else if (v.is_number() || v.is_boolean()) values[item.key()] = v.dump();
        else if (!v.is_null()) return "its " + item.key() + " is not a plain value";
    }
    return {};
}

std::string device_record_from(const RecordValues& values, DeviceRecord& record) {
    for (const RecordField& field : record_fields()) {
        const auto it = values.find(field.name);
        const std::string why =
            field.read(it == values.end() || it->second.empty() ? std::nullopt : Text(it->second), record);
        if (!why.empty()) return why;
    }
    return {};
}

}  // namespace comflash::tool
