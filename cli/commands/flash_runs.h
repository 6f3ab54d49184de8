// Downloads: one port in this process, or several ports through one child
// process each (the library runs one download per process). A failure
// before any download throws CommandError.
#pragma once

#include <vector>

#include "exit_codes.h"
#include "flash/flash_event.h"
#include "flash/flash_options.h"
#include "image/loaded_image.h"
#include "port_argument.h"

namespace comflash::tool {

class DeviceReport;

// One download on `port`, shown as `options` say; returns what it came to,
// as its result event reports it (result, failure, segments programmed,
// failed attempts, elapsed time, exit code, message). A stop by Ctrl-C or a
// termination request cancels the download and waits for the library to
// end it (result "interrupted", exit code 130). With `report`, the
// download's record is written to it before its result shows.
DownloadFinished flash_one(PortArgument port, const LoadedImage& image, const FlashOptions& options,
                           DeviceReport* report = nullptr);
// Every port through a child process each; the exit code of the summary.
ExitCode flash_many(const std::vector<PortArgument>& ports, const std::vector<std::string>& devices,
                    const FlashOptions& options);

}  // namespace comflash::tool
