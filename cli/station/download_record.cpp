#include "station/download_record.h"

#include <comflash.h>

#include "exit_codes.h"

namespace comflash::tool {

void record_download(DeviceReport& report, const DownloadOutcome& place, DownloadFinished& finished) {
    DownloadOutcome outcome = place;
    outcome.result = finished.code ? result_label(*finished.code) : "RESULT_DOWNLOAD_FAILED";
    outcome.exit_code = finished.exit_code;
    outcome.seconds = double(finished.elapsed_ms) / 1000.0;
    // A download the library refused never started: it has no figures of its own.
    if (finished.accepted) {
        DownloadStatus status{};
        status.size = sizeof status;
        if (get_download_status(&status) == RESULT_OK) {
            outcome.segments_programmed = status.segments_programmed;
            outcome.failed_attempts = status.failed_attempts;
            // Why it failed; a download that succeeded after retries has no failure.
            if (status.result != RESULT_OK) outcome.failure = failure_name(status.last_failure);
        }
    }
    // Stopped by an interrupt before the library's own end was seen.
    if (!finished.code) outcome.failure = failure_name(DOWNLOAD_FAILURE_CANCELLED);
    std::string error;
    if (report.write(outcome, error)) return;
    finished.exit_code = to_int(ExitCode::file_error);
    finished.message = (finished.message.empty() ? std::string() : finished.message + " ") + "The record of this " +
                       "download is missing from the report: " + error + ".";
}

}  // namespace comflash::tool
