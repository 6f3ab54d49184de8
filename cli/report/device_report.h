// A flash run's report: one record per device and download, appended to a
// file that other processes (the other ports, other stations) may append to
// at the same time.
#pragma once

#include <memory>
#include <string>

#include "flash/flash_event.h"
#include "image/loaded_image.h"
#include "os/station_os.h"
#include "report/device_record.h"
#include "report/report_format.h"

namespace comflash::tool {

// How one download ended, as the process that ran it knows it.
struct DownloadOutcome {
    std::string port;                       // as given to --port
    std::string device;                     // what the library opened, links followed when the download started
    std::optional<std::string> usb_serial;  // the device's, looked up when the download started
    std::optional<std::string> result;      // RESULT_ name; none when not known
    int exit_code = 0;
    std::optional<std::string> failure;
    uint32_t segments_programmed = 0;
    uint32_t failed_attempts = 0;
    double seconds = 0;
};

// Where a download runs, taken before it starts: a port that is pulled out
// and plugged in again may lead somewhere else by the end.
DownloadOutcome download_place(const std::string& port_text, const std::string& device);

class DeviceReport {
public:
    // Opens `path` for appending and gathers what every record of `image`
    // repeats (its digest among them). Throws CommandError (exit code 3)
    // when the file cannot be opened: before any device is touched.
    DeviceReport(const std::string& path, const ReportFormat& format, const std::string& image_path,
                 const LoadedImage& image);

    // The record of one download, on disk when this returns; false with
    // `error` when it could not be written.
    bool write(const DownloadOutcome& outcome, std::string& error);

private:
    // The record as written, timed now.
    DeviceRecord record_of(const DownloadOutcome& outcome) const;

    const ReportFormat& format_;
    std::unique_ptr<os::AppendFile> file_;
    DeviceRecord common_;  // the fields that are the same for every device
};

// After the download at `place` ended with `finished`: writes its record.
// When the record cannot be written the device keeps its result, but
// `finished` gets exit code 3 and says that the record is missing, so that no
// run ends as a success with a device unrecorded.
void record_download(DeviceReport& report, const DownloadOutcome& place, DownloadFinished& finished);

}  // namespace comflash::tool
