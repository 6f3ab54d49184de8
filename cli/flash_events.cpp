/*
 * Builds the JSON events a download reports and the advice that explains its result. The event
 * functions fill a JsonObject and return its text, leaving the printing to the caller. In a run on
 * several ports, apply_event() in flash_many.cpp looks these events up by key, so a renamed key or
 * a changed value type here has to be matched there.
 */
#include "flash_events.h"

#include <comflash.h>

#include "json.h"

namespace comflash::tool {

// Of these values the parent process uses only expected_ms, which drives the port's progress bar;
// the others serve readers of the JSON output.
std::string start_event(const std::string& port, const std::string& device, const std::string& image,
                        uint64_t image_length, uint32_t estimate_s, uint64_t model_ms, uint64_t expected_ms) {
    JsonObject o;
    o.add("event", "start").add("port", port).add("device", device).add("image", image);
    o.add("image_length", image_length).add("library_estimate_s", estimate_s).add("model_ms", model_ms);
    o.add("expected_ms", expected_ms);
    return o.str();
}

// The parent takes no state from this event, since its bars run on its own clock, but it passes
// the line on in JSON mode unless quiet is set.
std::string progress_event(const std::string& port, uint64_t elapsed_ms, unsigned percent) {
    JsonObject o;
    o.add("event", "progress").add("port", port).add("elapsed_ms", elapsed_ms).add("percent", uint32_t(percent));
    return o.str();
}

std::string result_event(const std::string& port, uint32_t result, bool accepted, uint64_t elapsed_ms,
                         const std::string& message) {
    JsonObject o;
    // The label is what the parent shows for the port, word for word.
    o.add("event", "result").add("port", port).add("result", result_label(result)).add("code", result);
    // The parent judges success by this number, not by the label: 0 counts as programmed.
    o.add("accepted", accepted).add("exit_code", to_int(exit_code_for_result(result)));
    o.add("elapsed_ms", elapsed_ms).add("message", message);
    return o.str();
}

// Shares the event name "result", so apply_event() needs no special case for it. The code is null
// because no library result is passed in.
std::string interrupted_event(const std::string& port, uint64_t elapsed_ms, const std::string& message) {
    JsonObject o;
    o.add("event", "result").add("port", port).add("result", "interrupted").add_raw("code", "null");
    o.add("accepted", true).add("exit_code", to_int(ExitCode::interrupted));
    o.add("elapsed_ms", elapsed_ms).add("message", message);
    return o.str();
}

// Has no result and no elapsed time; the parent fills in "error" as the port's result.
std::string error_event(const std::string& port, ExitCode code, const std::string& message) {
    JsonObject o;
    o.add("event", "error").add("port", port).add("exit_code", to_int(code)).add("message", message);
    return o.str();
}

std::string result_advice(uint32_t result, const std::string& port, const std::string& device) {
    // Port "COM7" on "/dev/ttyUSB0" reads "COM7 (/dev/ttyUSB0)"; an unknown device, or one equal
    // to the port's name, is left out.
    const std::string where = device.empty() || device == port ? port : port + " (" + device + ")";
    switch (result) {
        case RESULT_OK: return {};
        case RESULT_INVALID_IMAGE:
            return "the library refused the image as invalid; run 'comflash info' on it to see why";
        case RESULT_INVALID_ARGUMENT:
            return "the library refused the request for " + where + " as an invalid argument";
        case RESULT_PORT_OPEN_FAILED:
            return "cannot open " + where +
                   ": no such port, or another program holds it open (close that program), or no permission "
                   "to use it";
        case RESULT_DOWNLOAD_FAILED:
            return "the device on " + where +
                   " did not accept a segment in 10 attempts; the segments before it stay programmed. Check the "
                   "cable and that the device is waiting for a download, then flash again";
        case RESULT_BUSY:
            return "the library is busy with another download in this process; try again when it has finished";
        // Keeps the code visible through its label when the library returns one that has no case
        // here.
        default: return "the library returned an unknown result code " + result_label(result);
    }
}

std::string interrupted_advice(const std::string& port) {
    return "interrupted: the download on " + port +
           " did not finish and the device may be partly programmed; flash it again before use";
}

}  // namespace comflash::tool
