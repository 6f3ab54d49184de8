// One download in this process: start it, follow the library's status
// until the completion, report the result. A stop request cancels the
// download and waits for the library to end it, so that the port is closed
// with its settings restored and its claim released.
#include <comflash.h>

#include <chrono>

#include "command_error.h"
#include "commands/flash_runs.h"
#include "duration_model.h"
#include "engine/segment_policy.h"
#include "flash/failure_reasons.h"
#include "flash/flash_display.h"
#include "flash/port_sharing.h"
#include "flash/progress.h"
#include "flash/result_advice.h"
#include "os/interrupt_latch.h"
#include "os/process.h"
#include "ports/ports.h"
#include "ports/port_report.h"
#include "report/device_report.h"

namespace comflash::tool {

namespace {

using Clock = std::chrono::steady_clock;

// How often the status is read: the bar moves smoothly and a retry shows at once.
constexpr std::chrono::milliseconds STATUS_POLL{80};
// How long a stop waits for the library to end the download it cancelled
// (the library ends it within one second).
constexpr std::chrono::milliseconds CANCEL_WAIT{1500};

// What the library's worker hands over, under the latch's lock. Never
// destroyed: when a cancelled download does not end in time the process
// ends while the worker may still hold a pointer to it.
struct DownloadWait {
    InterruptLatch* latch = nullptr;
    bool done = false;
    uint32_t result = 0;
};

DownloadWait& download_wait() {
    static DownloadWait* wait = new DownloadWait;
    return *wait;
}

void COMFLASH_CALL on_download_complete(uintptr_t user_data, uint32_t result) {
    DownloadWait& wait = *reinterpret_cast<DownloadWait*>(user_data);
    std::lock_guard<std::mutex> lock(wait.latch->mutex());
    wait.result = result;
    wait.done = true;
    wait.latch->notify();
}

uint64_t milliseconds_since(Clock::time_point start) {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

DownloadStatus read_status() {
    DownloadStatus status{};
    status.size = sizeof status;
    get_download_status(&status);
    return status;
}

DownloadProgress progress_event(const std::string& label, const ProgressTracker& tracker, uint64_t elapsed_ms) {
    const DownloadStatus& s = tracker.status();
    DownloadProgress e;
    e.port = label;
    e.elapsed_ms = elapsed_ms;
    e.percent = tracker.percent();
    if (s.segment != DOWNLOAD_SEGMENT_NONE) e.entry = s.segment;  // the record's `segment` is the table entry
    e.segments_programmed = s.segments_programmed;
    e.bytes_done = s.bytes_done;
    e.bytes_total = s.bytes_total;
    e.attempt = s.attempt;
    e.failed_attempts = s.failed_attempts;
    e.last_failure = failure_name(s.last_failure);
    e.eta_ms = tracker.eta_ms();
    return e;
}

// Reads the status into `tracker` and shows what changed: each attempt
// that failed and will be retried, then the progress.
void follow(const std::string& label, ProgressTracker& tracker, FlashDisplay& display, Clock::time_point start,
            bool show_progress) {
    const uint64_t now = milliseconds_since(start);
    for (const FailedAttempt& f : tracker.update(read_status(), now)) {
        if (f.attempt >= SEGMENT_ATTEMPTS) continue;  // the last: the result tells of it
        display.handle(DownloadRetry{label, f.segment, f.attempt, f.failed_attempts,
                                     f.reason ? failure_name(*f.reason) : std::string("unknown")});
    }
    if (show_progress) display.handle(progress_event(label, tracker, now));
}

}  // namespace

DownloadFinished flash_one(PortArgument port, const LoadedImage& image, const FlashOptions& options,
                           DeviceReport* report) {
    std::string device;
    std::string label;
    if (port.is_path()) {
        // The library opens port n through COMFLASH_COM<n>: lend it a number.
        port.number =
            choose_port_number([](uint8_t n) { return os::get_environment(port_environment_name(n)).has_value(); });
        if (!os::set_environment(port_environment_name(port.number), port.path)) {
            throw CommandError(ExitCode::internal_error,
                               "cannot set " + port_environment_name(port.number) + " for '" + port.path + "'",
                               port.text);
        }
        device = port.path;
        label = port.path;
    } else {
        device = port_device(port.number);
        label = "COM" + std::to_string(port.number);
    }

    const std::unique_ptr<FlashDisplay> display = make_flash_display(options, {label});
    // Where the download runs, taken before it starts (its start is
    // recorded); its record is written before its result shows.
    std::optional<DownloadOutcome> place;
    const auto take_place = [&] {
        if (report != nullptr && !place) place = download_place(port.text, device, options.device_number, options.download_id);
    };
    const auto finish = [&](DownloadFinished& e) {
        take_place();
        if (report != nullptr) record_download(*report, *place, e);
        display->handle(e);
    };
    InterruptLatch& latch = InterruptLatch::watch(options.child);
    if (options.wait_go) {
        // Started ahead of its device, everything read and checked: the
        // download starts the moment the station says its device is there.
        // Stopped before that, no device was involved: nothing to report.
        std::unique_lock<std::mutex> lock(latch.mutex());
        while (!latch.parent_said_go() && !latch.is_set()) {
            latch.wait_for(lock, std::chrono::hours(1), [&] { return latch.parent_said_go() || latch.is_set(); });
        }
        if (!latch.parent_said_go()) {
            DownloadFinished e;
            e.port = label;
            e.result = "not started";
            e.exit_code = to_int(ExitCode::interrupted);
            return e;
        }
    }
    DownloadWait& wait = download_wait();
    const ImageReport& r = image.report;
    ProgressTracker tracker({r.segments[0].length, r.segments[1].length, r.segments[2].length});
    const Clock::time_point start = Clock::now();
    {
        std::lock_guard<std::mutex> lock(latch.mutex());
        if (latch.is_set()) {
            // Stopped before the download began: the port was never opened.
            DownloadFinished e = interrupted_event(label, 0, device, tracker.summary(), true);
            finish(e);
            return e;
        }
        wait.latch = &latch;
        wait.done = false;
    }

    take_place();
    // A record of the start, so that a process killed during the download
    // (kill -9, power) leaves a device without its end in the report.
    std::string record_error;
    if (report != nullptr && !report->write_started(*place, record_error)) {
        throw CommandError(ExitCode::file_error,
                           "the start of the download cannot be recorded: " + record_error +
                               ". The device was not touched: make room for the report or name another, then flash it",
                           port.text);
    }
    const std::vector<uint8_t>& bytes = image.bytes;
    uint32_t estimate_s = 0;
    const uint32_t accepted = start_download(port.number, bytes.data(), uint32_t(bytes.size()), on_download_complete,
                                             reinterpret_cast<uintptr_t>(&wait), &estimate_s);
    if (accepted != RESULT_OK) {
        DownloadFinished e = refused_event(label, accepted, milliseconds_since(start), device);
        finish(e);
        return e;
    }

    // Programs that have the port open read the device's replies away; the
    // library's exclusive open does not keep out those already there, and
    // keeps out any other, so the look (through all of /proc, tens of
    // milliseconds on a busy machine) is made while the download runs; or
    // once for all the ports of a several-port run, by its parent just before
    // it starts their children.
    const std::vector<PortOpener> openers_before = device.empty() || options.no_other_openers
                                                           ? std::vector<PortOpener>()
                                                           : other_port_openers(device);

    DownloadStarted started;
    started.port = label;
    started.device = resolved_device(device);
    started.image = options.image;
    started.image_length = bytes.size();
    started.library_estimate_s = estimate_s;
    started.model_ms = model_duration_ms({r.segments[0].length, r.segments[1].length, r.segments[2].length});
    started.expected_ms = expected_duration_ms(estimate_s, started.model_ms);
    started.warning = shared_port_warning(port_and_device(label, device), openers_before);
    // What the adapter's latency timer costs, said with the start of the download it slows.
    const std::string latency = device.empty() ? std::string()
                                               : latency_timer_warning(port_and_device(label, device),
                                                                       adapter_latency_of(device));
    if (!latency.empty()) started.warning += (started.warning.empty() ? "" : "; ") + latency;
    display->handle(started);

    std::unique_lock<std::mutex> lock(latch.mutex());
    for (;;) {
        latch.wait_for(lock, STATUS_POLL, [&] { return wait.done || latch.is_set(); });
        if (wait.done || latch.is_set()) break;
        lock.unlock();
        follow(label, tracker, *display, start, true);
        lock.lock();
    }
    if (!wait.done) {
        // A stop request. A download that ends meanwhile on its own keeps
        // its result; the cancel then finds nothing to stop.
        lock.unlock();
        cancel_download();
        lock.lock();
        const bool ended = latch.wait_for(lock, CANCEL_WAIT, [&] { return wait.done; });
        lock.unlock();
        follow(label, tracker, *display, start, false);
        const DownloadStatus& s = tracker.status();
        if (!ended || s.last_failure == DOWNLOAD_FAILURE_CANCELLED) {
            DownloadFinished e = interrupted_event(label, milliseconds_since(start), device, tracker.summary(), ended);
            finish(e);
            // Not ended: leave at once, unloading nothing under the library's
            // running worker; the system closes the port.
            if (!ended) os::exit_now(e.exit_code);
            return e;
        }
        lock.lock();
    }
    const uint32_t result = wait.result;
    lock.unlock();
    // The status is final once the completion has run.
    follow(label, tracker, *display, start, false);
    const uint32_t failure = tracker.status().last_failure;
    std::vector<PortOpener> readers;
    if (result == RESULT_DOWNLOAD_FAILED && !device.empty() &&
        (failure == DOWNLOAD_FAILURE_NO_REPLY || failure == DOWNLOAD_FAILURE_MALFORMED_REPLY)) {
        readers = openers_seen(openers_before, other_port_openers(device));
    }
    DownloadFinished e = completed_event(label, result, milliseconds_since(start), device, tracker.summary(), readers);
    finish(e);
    return e;
}

}  // namespace comflash::tool
