// The record of a download this process ran, from the library's own figures
// (get_download_status), written to the run's report.
#pragma once

#include <cstdint>
#include <string>

#include "flash/flash_event.h"
#include "station/device_report.h"

namespace comflash::tool {

// After the download at `place` ended with `finished`: writes its record.
// When the record cannot be written the device keeps its result, but
// `finished` gets exit code 3 and says that the record is missing, so that no
// run ends as a success with a device unrecorded.
void record_download(DeviceReport& report, const DownloadOutcome& place, DownloadFinished& finished);

}  // namespace comflash::tool
