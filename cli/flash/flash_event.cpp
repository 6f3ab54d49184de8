#include "flash/flash_event.h"

#include <comflash.h>

#include <type_traits>

#include "engine/image_format.h"
#include "exit_codes.h"
#include "flash/failure_reasons.h"
#include "flash/result_advice.h"
#include "ports/ports.h"
#include "text_format.h"

namespace comflash::tool {

namespace {

// Writing a field: an optional or a TextOrNull as null when there is none.
void put(Json& json, const char* name, const TextOrNull& text) {
    json[name] = or_null(static_cast<const std::string&>(text));
}
template <typename T>
void put(Json& json, const char* name, const std::optional<T>& value) {
    json[name] = or_null(value);
}
template <typename T>
void put(Json& json, const char* name, const T& value) {
    json[name] = value;
}

// Reading a field: true when the value has the field's type. Counts are
// unsigned numbers and are cut to the field's width, as a child's line is
// read, never trusted to hold what it should.
bool take(const Json& value, std::string& text) {
    if (value.is_string()) text = value.get<std::string>();
    return value.is_string();
}
template <typename Count, typename = std::enable_if_t<std::is_unsigned_v<Count> && !std::is_same_v<Count, bool>>>
bool take(const Json& value, Count& count) {
    if (value.is_number_unsigned()) count = Count(value.get<uint64_t>());
    return value.is_number_unsigned();
}
bool take(const Json& value, int& number) {
    if (value.is_number_integer()) number = int(value.get<int64_t>());
    return value.is_number_integer();
}
bool take(const Json& value, bool& flag) {
    if (value.is_boolean()) flag = value.get<bool>();
    return value.is_boolean();
}
template <typename T>
bool take(const Json& value, std::optional<T>& field) {
    T read{};
    if (!take(value, read)) return false;
    field = read;
    return true;
}

// A member of the list is a field, or a figure the event derives (its
// segment), which is written and never read.
template <typename Event, typename Field>
void write_field(Json& json, const char* name, const Event& event, Field Event::*field) {
    put(json, name, event.*field);
}
template <typename Event, typename Value>
void write_field(Json& json, const char* name, const Event& event, Value (Event::*derived)() const) {
    put(json, name, (event.*derived)());
}
template <typename Event, typename Field>
void read_field(const Json& json, const char* name, Event& event, Field Event::*field) {
    const auto it = json.find(name);
    if (it != json.end()) take(*it, event.*field);
}
template <typename Event, typename Value>
void read_field(const Json&, const char*, Event&, Value (Event::*)() const) {}

// "segment" in JSON: 1 to 3, the place of table entry `entry` in the send order.
std::optional<uint32_t> segment_number(uint32_t entry) {
    const uint32_t position = send_position(entry);
    return position < SEGMENT_COUNT ? std::optional<uint32_t>(position + 1) : std::nullopt;
}

}  // namespace

// One list per event: its name and the fields of its JSON line in their
// order, through the field-list macros nlohmann's NLOHMANN_DEFINE_TYPE_*
// are made of. Those of 3.11.2 write nlohmann::json alone, whose keys are
// sorted; an event's line keeps its order ("event" first).
#define COMFLASH_EVENT_FIELD_TO(member) write_field(json, #member, event, &Event::member);
#define COMFLASH_EVENT_FIELD_FROM(member) read_field(json, #member, event, &Event::member);
#define COMFLASH_DEFINE_EVENT(Type, name, ...)                                            \
    void to_json(Json& json, const Type& event) {                                         \
        using Event = Type;                                                               \
        json["event"] = name;                                                             \
        NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(COMFLASH_EVENT_FIELD_TO, __VA_ARGS__))   \
    }                                                                                     \
    void from_json(const Json& json, Type& event) {                                       \
        using Event = Type;                                                               \
        NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(COMFLASH_EVENT_FIELD_FROM, __VA_ARGS__)) \
    }

COMFLASH_DEFINE_EVENT(DownloadStarted, "start", port, device, image, image_length, library_estimate_s, model_ms,
                      expected_ms, warning)
COMFLASH_DEFINE_EVENT(DownloadProgress, "progress", port, elapsed_ms, percent, segment, entry, segments_programmed,
                      bytes_done, bytes_total, attempt, failed_attempts, last_failure, eta_ms)
COMFLASH_DEFINE_EVENT(DownloadRetry, "retry", port, segment, entry, attempt, failed_attempts, reason)
COMFLASH_DEFINE_EVENT(DownloadFinished, "result", port, result, code, accepted, exit_code, elapsed_ms, failure,
                      segments_programmed, failed_attempts, message)
COMFLASH_DEFINE_EVENT(FlashError, "error", port, exit_code, message)
COMFLASH_DEFINE_EVENT(ChildOutput, "output", port, text)

// The summary is the parent's own, never read back: its figures are counted
// from the ports.
void to_json(Json& json, const RunSummary& e) {
    Json failed = Json::array();
    for (const RunSummary::Port& p : e.ports) {
        if (p.exit_code != 0) failed.push_back(p.port);
    }
    json["event"] = "summary";
    json["ports"] = e.ports.size();
    json["succeeded"] = e.succeeded();
    json["failed"] = e.ports.size() - e.succeeded();
    json["failed_ports"] = failed;
    json["interrupted"] = e.interrupted;
    json["exit_code"] = e.exit_code;
}

std::optional<uint32_t> DownloadProgress::segment() const { return entry ? segment_number(*entry) : std::nullopt; }

std::optional<uint32_t> DownloadRetry::segment() const { return segment_number(entry); }

// Success is exit code 0, the same test that fills "failed_ports". With exit codes 0, 4 and 0 this
// gives 2, and the summary line reports 3 - 2 = 1 failed.
size_t RunSummary::succeeded() const {
    size_t count = 0;
    for (const Port& p : ports) count += p.exit_code == 0 ? 1 : 0;
    return count;
}

DownloadFinished refused_event(const std::string& port, uint32_t result, uint64_t elapsed_ms,
                               const std::string& device) {
    DownloadFinished e;
    e.port = port;
    e.result = result_label(result);
    e.code = result;
    e.exit_code = to_int(exit_code_for_result(result));
    e.elapsed_ms = elapsed_ms;
    if (result == RESULT_PORT_OPEN_FAILED) {
        // The cause the tool finds is the failure, in the record too.
        const PortOpenFailure why = diagnose_port_open(device.empty() ? port : device);
        e.failure = why.kind;
        e.message = port_open_advice(port, device, why.cause);
    } else {
        e.message = result_advice(result, port, device);
    }
    return e;
}

DownloadFinished completed_event(const std::string& port, uint32_t result, uint64_t elapsed_ms,
                                 const std::string& device, const DownloadSummary& summary,
                                 const std::vector<PortOpener>& other_openers) {
    DownloadFinished e = refused_event(port, result, elapsed_ms, device);
    e.accepted = true;
    e.segments_programmed = summary.status.segments_programmed;
    e.failed_attempts = summary.status.failed_attempts;
    if (result == RESULT_DOWNLOAD_FAILED) {
        e.failure = failure_name(summary.status.last_failure);
        e.message = download_failed_advice(port, device, summary, other_openers);
    }
    return e;
}

DownloadFinished interrupted_event(const std::string& port, uint64_t elapsed_ms, const std::string& device,
                                   const DownloadSummary& summary, bool ended) {
    // Not built on refused_event(), because there is no library result to label: code stays unset,
    // and that tells an interruption from a result the library gave.
    DownloadFinished e;
    e.port = port;
    e.result = "interrupted";
    e.accepted = true;
    e.exit_code = to_int(ExitCode::interrupted);
    e.elapsed_ms = elapsed_ms;
    e.failure = failure_name(DOWNLOAD_FAILURE_CANCELLED);
    e.segments_programmed = summary.status.segments_programmed;
    e.failed_attempts = summary.status.failed_attempts;
    e.message = interrupted_advice(port, device, summary, ended);
    return e;
}

Json to_json(const FlashEvent& event) {
    return std::visit(
        [](const auto& e) {
            using Event = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<Event, PortEnded> || std::is_same_v<Event, DisplayTick>) {
                return Json(nullptr);
            } else {
                Json json;
                to_json(json, e);
                return json;
            }
        },
        event);
}

namespace {

template <typename Event>
FlashEvent read_event(const Json& object, Event event = Event()) {
    from_json(object, event);
    return event;
}

}  // namespace

std::optional<FlashEvent> flash_event_from_json(const Json& object) {
    std::string kind;
    if (const auto it = object.find("event"); it != object.end()) take(*it, kind);
    // An end that gives no exit code of its own is counted as the tool's fault.
    DownloadFinished finished;
    finished.exit_code = to_int(ExitCode::internal_error);
    FlashError error;
    error.exit_code = finished.exit_code;
    if (kind == "start") return read_event<DownloadStarted>(object);
    if (kind == "progress") return read_event<DownloadProgress>(object);
    if (kind == "retry") return read_event<DownloadRetry>(object);
    if (kind == "result") return read_event(object, finished);
    if (kind == "error") return read_event(object, error);
    return std::nullopt;
}

std::optional<FlashEvent> read_flash_event_line(std::string_view line) {
    const std::optional<Json> object = parse_flat_object(line);
    return object ? flash_event_from_json(*object) : std::nullopt;
}

}  // namespace comflash::tool
