/*
 * Turns one line of a child's output into a StationChildLine. The "event" field decides which
 * members are filled; a line that does not parse, or that names another event, keeps the defaults
 * with kind `other`. Missing or wrongly typed fields become an empty string or 0 in the helpers,
 * so the code below needs no type checks for them.
 */
#include "station/child_line.h"

#include <cctype>
#include <cstdint>

#include "exit_codes.h"
#include "json_line.h"

namespace comflash::tool {

namespace {

std::string field(const Json& object, const char* name) {
    const auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A count: an unsigned number, 0 for anything else (a child's line is
// read, never trusted to hold the types it should).
uint64_t count(const Json& object, const char* name) {
    const auto it = object.find(name);
    return it != object.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
}

// "RESULT_PORT_OPEN_FAILED" -> "port open failed"
std::string short_result(const std::string& result) {
    // rfind from position 0 tests only the start of the text.
    std::string text = result.rfind("RESULT_", 0) == 0 ? result.substr(7) : result;
    // tolower is undefined for negative values, which a plain char can hold.
    for (char& c : text) c = c == '_' ? ' ' : char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

StationChildLine read_station_child_line(const std::string& text) {
    StationChildLine line;
    const std::optional<Json> event = parse_flat_object(text);
    if (!event) return line;
    const std::string kind = field(*event, "event");
    if (kind == "start") {
        line.kind = StationChildLine::Kind::start;
        line.warning = field(*event, "warning");
    } else if (kind == "progress") {
        line.kind = StationChildLine::Kind::progress;
        const uint64_t total = count(*event, "bytes_total");
        const uint64_t done = count(*event, "bytes_done");
        if (total > 0) {
            // Integer arithmetic is used while done * 100 fits in 64 bits, and double beyond that:
            // 50 of 200 bytes gives 25.
            line.percent = done >= total              ? 99u
                           : done <= UINT64_MAX / 100 ? unsigned(done * 100 / total)
                                                      : unsigned(double(done) / double(total) * 100.0);
        } else if (event->contains("percent") && event->at("percent").is_number_unsigned()) {
            // Used only without a byte total; with neither figure, percent stays empty.
            line.percent = event->at("percent").get<unsigned>();
        }
        if (line.percent && *line.percent > 99) line.percent = 99;  // 100 only with the result
        line.retries = unsigned(count(*event, "failed_attempts"));
        line.retry_reason = field(*event, "last_failure");
    } else if (kind == "result" || kind == "error") {
        line.kind = StationChildLine::Kind::end;
        line.error = kind == "error";
        const auto exit_code = event->find("exit_code");
        // A missing or non-integer exit code counts as an internal error, since the default of 0
        // would read as success.
        line.exit_code = exit_code != event->end() && exit_code->is_number_integer() ? int(exit_code->get<int64_t>())
                                                                                     : to_int(ExitCode::internal_error);
        const std::string failure = field(*event, "failure");
        const std::string result = short_result(field(*event, "result"));
        // The first match wins. With a non-zero exit code, no failure text and
        // "RESULT_PORT_OPEN_FAILED" in a result event, the reason is "port open failed".
        line.reason = line.exit_code == 0 ? std::string()
                      : !failure.empty()  ? failure
                      : kind == "error"   ? "error"
                      : !result.empty()   ? result
                                          : "exit code " + std::to_string(line.exit_code);  // a result not named
        line.message = field(*event, "message");
    }
    return line;
}

}  // namespace comflash::tool
