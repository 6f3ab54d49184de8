#include "flash/result_advice.h"

#include <comflash.h>

#include "engine/image_format.h"
#include "exit_codes.h"
#include "platform/port_diagnosis.h"
#include "text_format.h"

namespace comflash::tool {

namespace {

// What stays on the device: "nothing was programmed", "1 of 3 segments
// was programmed (entry 2, to 0x08000000) and stays programmed", ...
std::string programmed_words(const DownloadStatus& status) {
    const uint32_t count = status.segments_programmed < SEGMENT_COUNT ? status.segments_programmed : SEGMENT_COUNT;
    if (count == 0) return "nothing was programmed";
    if (count == SEGMENT_COUNT) return "all 3 segments were programmed";
    std::string entries;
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
    static const char* const words[] = {"reason not known", "no reply",    "malformed",
                                        "refused",          "not written", "cancelled"};
    std::string mix;
    int kinds = 0;
    for (size_t reason = 0; reason < summary.failures.size(); ++reason) {
        if (summary.failures[reason] == 0) continue;
        ++kinds;
        mix += std::string(mix.empty() ? "" : ", ") + std::to_string(summary.failures[reason]) + " " + words[reason];
    }
    return kinds > 1 ? " (failed attempts: " + mix + ")" : "";
}

}  // namespace

std::string port_and_device(const std::string& port, const std::string& device) {
    return device.empty() || device == port ? port : port + " (" + device + ")";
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
            return "cannot open " + where + ": " + os::port_open_failure_cause(device.empty() ? port : device);
        case RESULT_DOWNLOAD_FAILED:
            return "the device on " + where +
                   " did not accept a segment in 10 attempts; the segments before it stay programmed. Check the "
                   "cable and that the device is waiting for a download, then flash again";
        case RESULT_BUSY:
            return "the library is busy with another download in this process; try again when it has finished";
        default: return "the library returned an unknown result code " + result_label(result);
    }
}

std::string download_failed_advice(const std::string& port, const std::string& device, const DownloadSummary& summary) {
    const std::string where = port_and_device(port, device);
    const DownloadStatus& s = summary.status;
    const std::string segment = segment_description(s.segment);
    const std::string attempts = std::to_string(s.attempt) + " attempt" + (s.attempt == 1 ? "" : "s");
    const std::string programmed = programmed_words(s);
    const std::string mix = failure_mix(summary);
    switch (s.last_failure) {
        case DOWNLOAD_FAILURE_NO_REPLY:
            if (!summary.device_answered) {
                return "the device on " + where + " never answered: no reply to any of " + attempts + " at " + segment +
                       "; " + programmed + mix +
                       ". Check the cable, the power, and that the device is waiting for a download, then flash "
                       "again";
            }
            return "the device on " + where + " stopped answering: " + segment + " failed " + attempts +
                   ", the last with no reply within 500 ms; " + programmed + mix +
                   ". Check the cable and the power, then flash again";
        case DOWNLOAD_FAILURE_MALFORMED_REPLY:
            return "the device on " + where + " sent malformed replies (bad check byte or length): " + segment +
                   " failed " + attempts + "; " + programmed + mix +
                   ". Check the cable and its connections for noise, then flash again";
        case DOWNLOAD_FAILURE_REFUSED:
            return "the device on " + where + " refused " + segment + " in " + attempts +
                   " (its replies did not acknowledge the requests); " + programmed + mix +
                   ". Check that the image is meant for this device, then flash again";
        case DOWNLOAD_FAILURE_WRITE_FAILED:
            return "cannot write to " + where + ": " + segment + " failed " + attempts +
                   ", the last because the request could not be written; " + programmed + mix +
                   ". Check that the port is still there (an adapter unplugged?), then flash again";
        default:
            return "the download on " + where + " failed at " + segment + " (" + failure_words(s.last_failure) + "); " +
                   programmed + mix + ". Flash again";
    }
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
    const std::string during = s.segment == DOWNLOAD_SEGMENT_NONE ? std::string("before its first segment")
                                                                  : "during " + segment_description(s.segment);
    return "interrupted: the download on " + where + " was stopped " + during + "; " + programmed_words(s) +
           (s.segments_programmed > 0 ? ", so the device is partly programmed" : "") + ": flash it again before use";
}

}  // namespace comflash::tool
