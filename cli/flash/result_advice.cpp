#include "flash/result_advice.h"

#include <comflash.h>

#include "engine/image_format.h"
#include "exit_codes.h"
#include "flash/failure_reasons.h"
#include "flash/port_sharing.h"
#include "ports/ports.h"
#include "text_format.h"

namespace comflash::tool {

namespace {

// What stays on the device: "nothing was programmed", "1 of 3 segments
// was programmed (entry 2, to 0x08000000) and stays programmed", ...
std::string programmed_words(const DownloadStatus& status) {
    // Clamped because the count also indexes SEND_ORDER below.
    const uint32_t count = status.segments_programmed < SEGMENT_COUNT ? status.segments_programmed : SEGMENT_COUNT;
    if (count == 0) return "nothing was programmed";
    if (count == SEGMENT_COUNT) return "all 3 segments were programmed";
    std::string entries;
    // Segments are programmed in send order, so the first `count` places of SEND_ORDER are the
    // ones on the device. None and all have returned above, so one or two are listed here.
    for (uint32_t position = 0; position < count; ++position) {
        const uint32_t entry = SEND_ORDER[position];
        entries +=
            std::string(position == 0 ? "" : ", ") + "entry " + std::to_string(entry) + " to " + target_address(entry);
    }
    return std::to_string(count) + " of 3 segments " + (count == 1 ? "was" : "were") + " programmed (" + entries +
           ") and stay" + (count == 1 ? "s" : "") + " programmed";
}

// "(failed attempts: 7 no reply, 3 refused)" when they failed for more than one reason.
std::string failure_mix(const DownloadSummary& summary) {
    std::string mix;
    int kinds = 0;
    for (size_t code = 0; code < summary.failures.size(); ++code) {
        if (summary.failures[code] == 0) continue;
        ++kinds;
        const FailureReason* reason = failure_reason(uint32_t(code));
        // Prefers the short wording of the bar, falls back to the reason's name when that is
        // empty, and says "reason not known" for a code the table does not have.
        const std::string words = reason != nullptr && *reason->bar != '\0' ? reason->bar
                                  : reason != nullptr                       ? reason->name
                                                                            : "reason not known";
        mix += std::string(mix.empty() ? "" : ", ") + std::to_string(summary.failures[code]) + " " + words;
    }
    // With a single kind the list would add nothing to the failure named in the message itself, so
    // 10 times no reply gives an empty string, and 7 no reply with 3 refused gives the list.
    return kinds > 1 ? " (failed attempts: " + mix + ")" : "";
}

// "segment 2/3 (entry 1)"
std::string segment_and_entry(uint32_t entry) {
    // Covers a download that has no current segment, whose entry has no place in the send order.
    if (send_position(entry) >= SEGMENT_COUNT) return "no segment";
    return segment_position(entry) + " (entry " + std::to_string(entry) + ")";
}

// `text` with each "{name}" of `values` replaced.
std::string filled(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
    for (const auto& [name, value] : values) {
        const std::string mark = "{" + name + "}";
        // The search goes on behind the inserted value, so a value that contains its own mark is
        // not replaced again and again.
        for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size())) {
            text.replace(at, mark.size(), value);
        }
    }
    return text;
}

}  // namespace

std::string port_and_device(const std::string& port, const std::string& device) {
    // The device is added when it says more than the port does; an empty or identical one would
    // just repeat it or leave empty brackets.
    return device.empty() || device == port ? port : port + " (" + device + ")";
}

std::string port_open_advice(const std::string& port, const std::string& device, const std::string& cause) {
    return "cannot open " + port_and_device(port, device) + ": " + cause;
}

std::string result_advice(uint32_t result, const std::string& port, const std::string& device) {
    const std::string where = port_and_device(port, device);
    switch (result) {
        case RESULT_OK: return {};
        case RESULT_INVALID_IMAGE:
            return "the library refused the image as invalid; run 'comflash info' on it to see why";
        case RESULT_INVALID_ARGUMENT: return "the library refused the request for " + where + " as an invalid argument";
        case RESULT_PORT_OPEN_FAILED:
            // The library does not say why: the tool tries the same open to find out.
            return port_open_advice(port, device, port_open_failure_cause(device.empty() ? port : device));
        case RESULT_DOWNLOAD_FAILED:
            return "the device on " + where +
                   " did not accept a segment in 10 attempts; the segments before it stay programmed. Check the "
                   "cable and that the device is waiting for a download, then flash again";
        case RESULT_BUSY:
            return "the library is busy with another download in this process; try again when it has finished";
        default: return "the library returned an unknown result code " + result_label(result);
    }
}

std::string download_failed_advice(const std::string& port, const std::string& device, const DownloadSummary& summary,
                                   const std::vector<PortOpener>& other_openers) {
    const std::string where = port_and_device(port, device);
    const DownloadStatus& s = summary.status;
    const std::string segment = segment_description(s.segment);
    const std::string attempts = std::to_string(s.attempt) + " attempt" + (s.attempt == 1 ? "" : "s");
    const std::string programmed = programmed_words(s);
    const std::string mix = failure_mix(summary);
    // Replies that went missing or came damaged: another program reading the
    // port takes bytes away, more often than a cable loses them.
    const FailureReason* reason = failure_reason(s.last_failure);
    std::string readers;
    if (!other_openers.empty() && reason != nullptr && reason->other_readers_cause) {
        const bool one = other_openers.size() == 1;
        readers = std::string(one ? "Another program has" : "Other programs have") +
                  " the port open and may have read the replies away: " + openers_text(other_openers) + "; close " +
                  (one ? "it" : "them") + " (or keep ModemManager off the port), then flash again";
    }
    // A device that never answered at all is told apart from one that stopped.
    if (s.last_failure == DOWNLOAD_FAILURE_NO_REPLY && !summary.device_answered) {
        return "the device on " + where + " never answered: no reply to any of " + attempts + " at " + segment + "; " +
               programmed + mix + ". " +
               (readers.empty() ? "Check the cable, the power, and that the device is waiting for a download, then "
                                  "flash again"
                                : readers);
    }
    if (reason == nullptr) {
        return "the download on " + where + " failed at " + segment + " (" + failure_words(s.last_failure) + "); " +
               programmed + mix + ". Flash again";
    }
    const std::string head = filled(reason->failed, {{"where", where},
                                                     {"segment", segment},
                                                     {"segment_entry", segment_and_entry(s.segment)},
                                                     {"attempts", attempts}});
    const std::string advice =
        *reason->advice == '\0' ? "Flash again" : std::string(reason->advice) + ", then flash again";
    return head + "; " + programmed + mix + ". " + (readers.empty() ? advice : readers);
}

std::string interrupted_advice(const std::string& port, const std::string& device, const DownloadSummary& summary,
                               bool ended) {
    const std::string where = port_and_device(port, device);
    const DownloadStatus& s = summary.status;
    if (!ended) {
        return "interrupted: the library did not end the download on " + where +
               " within 1.5 s, so the port may stay claimed until this program has ended; at least " +
               std::to_string(s.segments_programmed) +
               " of 3 segments were programmed and the device may be partly programmed: flash it again before use";
    }
    if (s.segments_programmed >= SEGMENT_COUNT) {
        return "interrupted: the download on " + where +
               " was stopped in the pause after its last segment; all 3 segments were programmed, but the download "
               "did not report success: flash it again to be sure";
    }
    // In the pause after a segment the status still names that segment,
    // which is then among those programmed.
    const uint32_t position = send_position(s.segment);
    std::string during;
    if (s.segment == DOWNLOAD_SEGMENT_NONE || position >= SEGMENT_COUNT) {
        during = "before its first segment";
    } else if (position < s.segments_programmed) {
        during = "after " + segment_description(s.segment) + ", before " + std::to_string(position + 2) + "/" +
                 std::to_string(SEGMENT_COUNT);
    } else {
        during = "during " + segment_description(s.segment);
    }
    return "interrupted: the download on " + where + " was stopped " + during + "; " + programmed_words(s) +
           (s.segments_programmed > 0 ? ", so the device is partly programmed" : "") + ": flash it again before use";
}

}  // namespace comflash::tool
