// A flash run's report: one record per device and download, appended to a
// file that other processes (the other ports, other stations) may append to
// at the same time.
#pragma once

#include <memory>
#include <string>

#include "flash/flash_event.h"
#include "image/loaded_image.h"
#include "os/files.h"
#include "report/device_record.h"
#include "report/report_format.h"

namespace comflash::tool {

// What every record of one image repeats.
struct ImageFigures {
    uint64_t bytes = 0;
    std::string sha256;
    std::string info;    // 0x and 16 hex digits, as `comflash info` shows it
    std::string cipher;  // "none" or "AES-128 ECB"
};

// The figures of `image`; throws CommandError when its digest cannot be computed.
ImageFigures image_figures(const LoadedImage& image);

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
    std::optional<uint64_t> device_number;  // the station's count on this port; none outside a station
    std::string download_id;                // in its started record and its end record alike
};

// Where a download runs, taken before it starts: a port that is pulled out
// and plugged in again may lead somewhere else by the end. `download_id` is
// the one a station handed down, or "" for a new one.
DownloadOutcome download_place(const std::string& port_text, const std::string& device,
                               std::optional<uint64_t> device_number, const std::string& download_id = "");

class DeviceReport {
public:
    // Checks that `path` can be opened for appending, is not the image and
    // holds nothing but records of `format` (an existing file in another
    // format, or CSV with an earlier version's header, would be a file no
    // reader can take whole), and gathers what every record of `image`
    // repeats (its digest among them). Throws CommandError (exit code 3)
    // when it cannot be used: before any device is touched.
    DeviceReport(const std::string& path, const ReportFormat& format, const std::string& image_path,
                 const LoadedImage& image);

    // The record of one download, on disk when this returns; false with
    // `error` when it could not be written (then none of it is in the file).
    // Each record opens the path anew, as every process of a station does,
    // so that all go to the file the path names then (after a rotation, the
    // new one).
    bool write(const DownloadOutcome& outcome, std::string& error);
    // The record of a download about to begin at `place` (result "started",
    // no exit code): a device whose end is never recorded shows by it.
    bool write_started(const DownloadOutcome& place, std::string& error);

private:
    // The record as written, timed now.
    DeviceRecord record_of(const DownloadOutcome& outcome) const;
    bool append(const DeviceRecord& record, std::string& error);

    std::string path_;
    const ReportFormat& format_;
    DeviceRecord common_;  // the fields that are the same for every device
};

// After the download at `place` ended with `finished`: writes its record.
// When the record cannot be written the device keeps its result, but
// `finished` gets exit code 3 and says that the record is missing, so that no
// run ends as a success with a device unrecorded.
void record_download(DeviceReport& report, const DownloadOutcome& place, DownloadFinished& finished);

}  // namespace comflash::tool
