#include "station/child_line.h"

#include <cctype>
#include <cstdint>
#include <variant>

namespace comflash::tool {

namespace {

// "RESULT_PORT_OPEN_FAILED" -> "port open failed"
std::string short_result(const std::string& result) {
    // rfind from position 0 tests only the start of the text.
    std::string text = result.rfind("RESULT_", 0) == 0 ? result.substr(7) : result;
    // tolower is undefined for negative values, which a plain char can hold.
    for (char& c : text) c = c == '_' ? ' ' : char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The station shows the bytes sent, the line's percent where it gives no
// total; 100 only with the result.
unsigned station_percent(const DownloadProgress& p) {
    const unsigned percent = p.bytes_total == 0              ? p.percent
                             : p.bytes_done >= p.bytes_total ? 99u
                             : p.bytes_done <= UINT64_MAX / 100
                                 ? unsigned(p.bytes_done * 100 / p.bytes_total)
                                 : unsigned(double(p.bytes_done) / double(p.bytes_total) * 100.0);
    return percent > 99 ? 99 : percent;
}

StationChildLine ended(int exit_code, std::string reason, std::string message) {
    StationChildLine line;
    line.kind = StationChildLine::Kind::end;
    line.exit_code = exit_code;
    if (exit_code != 0) line.reason = std::move(reason);
    line.message = std::move(message);
    return line;
}

}  // namespace

StationChildLine station_child_line(const std::optional<FlashEvent>& event) {
    StationChildLine line;
    if (!event) return line;
    if (const auto* start = std::get_if<DownloadStarted>(&*event)) {
        line.kind = StationChildLine::Kind::start;
        line.warning = start->warning;
    } else if (const auto* progress = std::get_if<DownloadProgress>(&*event)) {
        line.kind = StationChildLine::Kind::progress;
        line.percent = station_percent(*progress);
        line.retries = progress->failed_attempts;
        line.retry_reason = progress->last_failure;
    } else if (const auto* finished = std::get_if<DownloadFinished>(&*event)) {
        const std::string result = short_result(finished->result);
        line = ended(finished->exit_code,
                     !finished->failure.empty() ? std::string(finished->failure)
                     : !result.empty()          ? result
                                                : "exit code " + std::to_string(finished->exit_code),  // not named
                     finished->message);
    } else if (const auto* error = std::get_if<FlashError>(&*event)) {
        line = ended(error->exit_code, "error", error->message);
        line.error = true;
    }
    return line;
}

StationChildLine read_station_child_line(const std::string& text) {
    return station_child_line(read_flash_event_line(text));
}

}  // namespace comflash::tool
