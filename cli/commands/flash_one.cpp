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
#include "ports/port_report.h"
#include "ports/ports.h"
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
void show_status(const std::string& label, ProgressTracker& tracker, FlashDisplay& display, Clock::time_point start,
            bool show_progress) {
    const uint64_t now = milliseconds_since(start);
    for (const FailedAttempt& f : tracker.update(read_status(), now)) {
        if (f.attempt >= SEGMENT_ATTEMPTS) continue;  // the last: the result tells of it
        display.handle(DownloadRetry{label, f.segment, f.attempt, f.failed_attempts,
                                     f.reason ? failure_name(*f.reason) : std::string("unknown")});
    }
    if (show_progress) display.handle(progress_event(label, tracker, now));
}

// What the library opens and what the events call the port. A path is
// lent a port number: the library opens port n through COMFLASH_COM<n>.
void name_port(PortArgument& port, std::string& device, std::string& label) {
    if (!port.is_path()) {
        device = port_device(port.number);
        label = "COM" + std::to_string(port.number);
        return;
    }
    port.number =
        choose_port_number([](uint8_t n) { return os::get_environment(port_environment_name(n)).has_value(); });
    if (!os::set_environment(port_environment_name(port.number), port.path)) {
        throw CommandError(ExitCode::internal_error,
                           "cannot set " + port_environment_name(port.number) + " for '" + port.path + "'",
                           port.text);
    }
    device = port.path;
    label = port.path;
}

// A process started ahead of its device, everything read and checked: the
// download starts the moment the station says its device is there. Whether
// it did; stopped before that, no device was involved.
bool wait_for_go(InterruptLatch& latch) {
    std::unique_lock<std::mutex> lock(latch.mutex());
    while (!latch.parent_said_go() && !latch.is_set()) {
        latch.wait_for(lock, std::chrono::hours(1), [&] { return latch.parent_said_go() || latch.is_set(); });
    }
    return latch.parent_said_go();
}

// One download, phase by phase: start it, follow the status until the
// completion or a stop, stop it, and report what it came to.
class OneDownload {
public:
    OneDownload(PortArgument port, const LoadedImage& image, const FlashOptions& options, DeviceReport* report)
        : port_(std::move(port)), image_(image), options_(options), report_(report) {
        name_port(port_, device_, label_);
        display_ = make_flash_display(options, {label_});
    }

    const std::string& label() const { return label_; }
    // The result when it ended before the library ran it: stopped before
    // it began, or refused by the library.
    std::optional<DownloadFinished> start(InterruptLatch& latch);
    // Until its completion, or a stop; what it came to.
    DownloadFinished follow();

private:
    void take_place();
    DownloadFinished finish(DownloadFinished e);
    void announce(uint32_t estimate_s);
    void look_at_status(bool show_progress) { show_status(label_, tracker_, *display_, start_, show_progress); }
    std::optional<DownloadFinished> stop(std::unique_lock<std::mutex>& lock);
    DownloadFinished completed(uint32_t result);

    PortArgument port_;
    const LoadedImage& image_;
    const FlashOptions& options_;
    DeviceReport* report_;
    std::string device_;
    std::string label_;
    std::unique_ptr<FlashDisplay> display_;
    InterruptLatch* latch_ = nullptr;
    DownloadWait& wait_ = download_wait();
    ProgressTracker tracker_{{image_.report.segments[0].length, image_.report.segments[1].length,
                              image_.report.segments[2].length}};
    Clock::time_point start_;
    // Where the download runs, taken before it starts (its start is
    // recorded); its record is written before its result shows.
    std::optional<DownloadOutcome> place_;
    std::vector<PortOpener> openers_before_;
};

void OneDownload::take_place() {
    if (report_ != nullptr && !place_) {
        place_ = download_place(port_.text, device_, options_.device_number, options_.download_id);
    }
}

DownloadFinished OneDownload::finish(DownloadFinished e) {
    take_place();
    if (report_ != nullptr) record_download(*report_, *place_, e);
    display_->handle(e);
    return e;
}

std::optional<DownloadFinished> OneDownload::start(InterruptLatch& latch) {
    latch_ = &latch;
    start_ = Clock::now();
    {
        std::lock_guard<std::mutex> lock(latch.mutex());
        if (latch.is_set()) {
            // Stopped before the download began: the port was never opened.
            return finish(interrupted_event(label_, 0, device_, tracker_.summary(), true));
        }
        wait_.latch = &latch;
        wait_.done = false;
    }
    take_place();
    // A record of the start, so that a process killed during the download
    // (kill -9, power) leaves a device without its end in the report.
    std::string record_error;
    if (report_ != nullptr && !report_->write_started(*place_, record_error)) {
        throw CommandError(ExitCode::file_error,
                           "the start of the download cannot be recorded: " + record_error +
                               ". The device was not touched: make room for the report or name another, then flash it",
                           port_.text);
    }
    const std::vector<uint8_t>& bytes = image_.bytes;
    uint32_t estimate_s = 0;
    const uint32_t accepted = start_download(port_.number, bytes.data(), uint32_t(bytes.size()), on_download_complete,
                                             reinterpret_cast<uintptr_t>(&wait_), &estimate_s);
    if (accepted != RESULT_OK) return finish(refused_event(label_, accepted, milliseconds_since(start_), device_));
    announce(estimate_s);
    return std::nullopt;
}

// The start event, with what may slow or spoil the download.
void OneDownload::announce(uint32_t estimate_s) {
    // Programs that have the port open read the device's replies away; the
    // library's exclusive open does not keep out those already there, and
    // keeps out any other, so the look (through all of /proc, tens of
    // milliseconds on a busy machine) is made while the download runs; or
    // once for all the ports of a several-port run, by its parent just before
    // it starts their children.
    if (!device_.empty() && !options_.no_other_openers) openers_before_ = other_port_openers(device_);
    const ImageReport& r = image_.report;
    DownloadStarted started;
    started.port = label_;
    started.device = resolved_device(device_);
    started.image = options_.image;
    started.image_length = image_.bytes.size();
    started.library_estimate_s = estimate_s;
    started.model_ms = model_duration_ms({r.segments[0].length, r.segments[1].length, r.segments[2].length});
    started.expected_ms = expected_duration_ms(estimate_s, started.model_ms);
    started.warning = shared_port_warning(port_and_device(label_, device_), openers_before_);
    // What the adapter's latency timer costs, said with the start of the download it slows.
    const std::string latency = device_.empty() ? std::string()
                                                : latency_timer_warning(port_and_device(label_, device_),
                                                                        adapter_latency_of(device_));
    if (!latency.empty()) started.warning += (started.warning.empty() ? "" : "; ") + latency;
    display_->handle(started);
}

DownloadFinished OneDownload::follow() {
    InterruptLatch& latch = *latch_;
    std::unique_lock<std::mutex> lock(latch.mutex());
    for (;;) {
        latch.wait_for(lock, STATUS_POLL, [&] { return wait_.done || latch.is_set(); });
        if (wait_.done || latch.is_set()) break;
        lock.unlock();
        look_at_status(true);
        lock.lock();
    }
    if (!wait_.done) {
        if (std::optional<DownloadFinished> stopped = stop(lock)) return *stopped;
    }
    const uint32_t result = wait_.result;
    lock.unlock();
    return completed(result);
}

// A stop request: the download is cancelled and the library given
// CANCEL_WAIT to end it. One that ends meanwhile on its own keeps its result
// (none here; the cancel then finds nothing to stop), with `lock` held again.
std::optional<DownloadFinished> OneDownload::stop(std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    cancel_download();
    lock.lock();
    const bool ended = latch_->wait_for(lock, CANCEL_WAIT, [&] { return wait_.done; });
    lock.unlock();
    look_at_status(false);
    if (ended && tracker_.status().last_failure != DOWNLOAD_FAILURE_CANCELLED) {
        lock.lock();
        return std::nullopt;
    }
    DownloadFinished e =
        finish(interrupted_event(label_, milliseconds_since(start_), device_, tracker_.summary(), ended));
    // Not ended: leave at once, unloading nothing under the library's
    // running worker; the system closes the port.
    if (!ended) os::exit_now(e.exit_code);
    return e;
}

// The completion has run: the status is final. A download that got no
// reply or a malformed one names the programs that opened the port meanwhile.
DownloadFinished OneDownload::completed(uint32_t result) {
    look_at_status(false);
    const uint32_t failure = tracker_.status().last_failure;
    std::vector<PortOpener> readers;
    if (result == RESULT_DOWNLOAD_FAILED && !device_.empty() &&
        (failure == DOWNLOAD_FAILURE_NO_REPLY || failure == DOWNLOAD_FAILURE_MALFORMED_REPLY)) {
        readers = openers_seen(openers_before_, other_port_openers(device_));
    }
    return finish(completed_event(label_, result, milliseconds_since(start_), device_, tracker_.summary(), readers));
}

}  // namespace

DownloadFinished flash_one(PortArgument port, const LoadedImage& image, const FlashOptions& options,
                           DeviceReport* report) {
    OneDownload download(std::move(port), image, options, report);
    InterruptLatch& latch = InterruptLatch::watch(options.child);
    if (options.wait_go && !wait_for_go(latch)) {
        DownloadFinished e;
        e.port = download.label();
        e.result = "not started";
        e.exit_code = to_int(ExitCode::interrupted);
        return e;
    }
    if (std::optional<DownloadFinished> ended = download.start(latch)) return *ended;
    return download.follow();
}

}  // namespace comflash::tool
