#include "flash/result_advice.h"

#include <comflash.h>

#include "exit_codes.h"
#include "platform/port_diagnosis.h"

namespace comflash::tool {

std::string result_advice(uint32_t result, const std::string& port, const std::string& device) {
    const std::string where = device.empty() || device == port ? port : port + " (" + device + ")";
    switch (result) {
        case RESULT_OK: return {};
        case RESULT_INVALID_IMAGE:
            return "the library refused the image as invalid; run 'comflash info' on it to see why";
        case RESULT_INVALID_ARGUMENT:
            return "the library refused the request for " + where + " as an invalid argument";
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

std::string interrupted_advice(const std::string& port) {
    return "interrupted: the download on " + port +
           " did not finish and the device may be partly programmed; flash it again before use";
}

}  // namespace comflash::tool
