// The lines a child process writes to the parent of a several-port run or a
// station: each input line (split at '\n') is read as the parent reads it,
// parse_flat_object and then flash_event_from_json.
//
// The station takes what it shows from the same event
// (read_station_child_line): what it takes must be what the event says.
//
// An object that is read must write back (to_json_line) as a line that reads
// as the same object; an event that is read must write back as a line that
// reads as the same event, so that a child's event passes the parent on
// unchanged after one round.
#include <cstdint>
#include <variant>
#include <string>
#include <string_view>

#include "flash/flash_event.h"
#include "image_model.h"
#include "json_line.h"
#include "station/child_line.h"

using namespace comflash::tool;
using comflash::fuzz::check;

namespace {

// The station's percent for a progress line: bytes_done of bytes_total when
// the total is above 0, else the event's percent, at most 99.
std::optional<unsigned> expected_percent(const DownloadProgress& progress) {
    if (progress.bytes_total > 0) {
        if (progress.bytes_done >= progress.bytes_total) return 99u;
        if (progress.bytes_done > UINT64_MAX / 100) return std::nullopt;  // any 0 to 99 will do
        const uint64_t percent = progress.bytes_done * 100 / progress.bytes_total;
        return unsigned(percent > 99 ? 99 : percent);
    }
    return progress.percent > 99 ? 99u : progress.percent;
}

void station_line(const std::string& text, const std::optional<FlashEvent>& event) {
    const StationChildLine line = read_station_child_line(text);
    using Kind = StationChildLine::Kind;
    if (const auto* start = event ? std::get_if<DownloadStarted>(&*event) : nullptr) {
        check(line.kind == Kind::start && line.warning == start->warning, "the station reads a start's warning");
    } else if (const auto* progress = event ? std::get_if<DownloadProgress>(&*event) : nullptr) {
        check(line.kind == Kind::progress, "the station reads a progress line");
        check(line.retries == progress->failed_attempts && line.retry_reason == progress->last_failure,
              "the station reads a progress line's retries");
        check(!line.percent || *line.percent <= 99, "the station shows at most 99 % before the result");
        const std::optional<unsigned> expected = expected_percent(*progress);
        check(expected ? line.percent == expected : line.percent.has_value(),
              "the station's percent is the line's bytes or percent");
    } else if (const auto* finished = event ? std::get_if<DownloadFinished>(&*event) : nullptr) {
        check(line.kind == Kind::end && line.exit_code == finished->exit_code && line.message == finished->message,
              "the station reads a result's exit code and message");
        check(!line.error, "a result is no error");
        check(line.reason.empty() == (line.exit_code == 0), "a failure has a reason, a success none");
        check(finished->failure.empty() || line.exit_code == 0 || line.reason == finished->failure,
              "the station names a result's failure");
    } else if (const auto* error = event ? std::get_if<FlashError>(&*event) : nullptr) {
        check(line.kind == Kind::end && line.exit_code == error->exit_code && line.message == error->message,
              "the station reads an error's exit code and message");
        check(line.error, "an error is an error");
        check(line.exit_code == 0 || line.reason == "error", "an error is a failure named error");
    } else {
        check(line.kind == Kind::other, "the station follows only the events");
    }
}

void child_line(std::string_view text) {
    const std::optional<Json> object = parse_flat_object(text);
    if (!object) {
        check(read_station_child_line(std::string(text)).kind == StationChildLine::Kind::other,
              "the station follows only objects");
        return;
    }
    check(object->is_object(), "a child's line is an object");
    for (const auto& item : object->items()) check(!item.value().is_structured(), "a child's object is flat");
    const std::string line = to_json_line(*object);
    check(line.find('\n') == std::string::npos, "an object is written on one line");
    const std::optional<Json> again = parse_flat_object(line);
    check(again && *again == *object, "an object written as a line reads back as itself");

    const std::optional<FlashEvent> event = flash_event_from_json(*object);
    station_line(std::string(text), event);
    if (!event) return;
    const Json written = to_json(*event);
    check(written.is_object() && written.contains("event") && written["event"] == object->at("event"),
          "an event is written as the kind it was read as");
    const std::string first = to_json_line(written);
    const std::optional<Json> reread = parse_flat_object(first);
    check(reread.has_value(), "an event's line is a flat object");
    const std::optional<FlashEvent> second = flash_event_from_json(*reread);
    check(second && second->index() == event->index(), "an event's line reads back as the same kind of event");
    check(to_json_line(to_json(*second)) == first, "an event's line reads back as the same event");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    while (start <= input.size()) {
        size_t end = input.find('\n', start);
        if (end == std::string_view::npos) end = input.size();
        child_line(input.substr(start, end - start));
        start = end + 1;
    }
    return 0;
}
