// One download in this process: start it, show its progress, wait for the
// library's completion, report the result.
#include <comflash.h>

#include <chrono>

#include "command_error.h"
#include "flash/duration_model.h"
#include "flash/flash_display.h"
#include "flash/flash_run.h"
#include "flash/progress.h"
#include "platform/interrupt_latch.h"
#include "platform/os.h"
#include "station/download_record.h"

namespace comflash::tool {

namespace {

using Clock = std::chrono::steady_clock;

// What the library's worker hands over, under the latch's lock. Never
// destroyed: after an interrupt the process ends while the worker may still
// hold a pointer to it.
struct DownloadWait {
    // Must be set before start_download(), because the completion callback locks through it.
    InterruptLatch* latch = nullptr;
    bool done = false;
    // Meaningful only once done is true.
    uint32_t result = 0;
};

// One object for the whole process. Nothing sets done back to false, so it serves a single
// download.
DownloadWait& download_wait() {
    static DownloadWait* wait = new DownloadWait;
    return *wait;
}

// Called by the library when the download ends. Both fields change under the mutex that
// flash_one() holds while it tests them, so the waiting side cannot see done without its result.
void COMFLASH_CALL on_download_complete(uintptr_t user_data, uint32_t result) {
    DownloadWait& wait = *reinterpret_cast<DownloadWait*>(user_data);
    std::lock_guard<std::mutex> lock(wait.latch->mutex());
    wait.result = result;
    wait.done = true;
    wait.latch->notify();
}

// The steady clock keeps elapsed times right when the system time is changed during a download.
uint64_t milliseconds_since(Clock::time_point start) {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

}  // namespace

// Returns the exit code of the final event, throws CommandError if the port's variable cannot be
// set, and does not return after an interrupt. The port is taken by value because a path gets a
// number written into it.
ExitCode flash_one(PortArgument port, const LoadedImage& image, const FlashOptions& options, DeviceReport* report) {
    std::string device;
    std::string label;
    if (port.is_path()) {
        // The library opens port n through COMFLASH_COM<n>: lend it a number.
        port.number = choose_port_number(
            [](uint8_t n) { return os::get_environment(port_environment_name(n)).has_value(); });
        // Has to happen before start_download(), which is given only the number and reaches the
        // path through this variable.
        if (!os::set_environment(port_environment_name(port.number), port.path)) {
            throw CommandError(ExitCode::internal_error,
                               "cannot set " + port_environment_name(port.number) + " for '" + port.path + "'",
                               port.text);
        }
        device = port.path;
        label = port.path;
    } else {
        device = os::port_device(port.number);
        label = "COM" + std::to_string(port.number);
    }

    const std::unique_ptr<FlashDisplay> display = make_flash_display(options, {label});
    InterruptLatch& latch = InterruptLatch::watch(options.child);
    DownloadWait& wait = download_wait();
    // Done before the start because the worker may complete, and call back, before
    // start_download() has returned.
    wait.latch = &latch;

    const DownloadOutcome place = report != nullptr ? download_place(port.text, device) : DownloadOutcome{};
    const std::vector<uint8_t>& bytes = image.bytes;
    // Taken before the call, so the elapsed time of a refusal includes the time the library spent
    // on it.
    const Clock::time_point start = Clock::now();
    uint32_t estimate_s = 0;
    const uint32_t accepted = start_download(port.number, bytes.data(), uint32_t(bytes.size()), on_download_complete,
                                             reinterpret_cast<uintptr_t>(&wait), &estimate_s);
    // After a refusal there is no completion to wait for, so the result is recorded, shown and
    // returned right here.
    if (accepted != RESULT_OK) {
        DownloadFinished refused = finished_event(label, accepted, false, milliseconds_since(start), device);
        if (report != nullptr) record_download(*report, place, refused);
        display->handle(refused);
        return ExitCode(refused.exit_code);
    }

    const ImageReport& r = image.report;
    DownloadStarted started;
    started.port = label;
    started.device = device;
    started.image = options.image;
    started.image_length = bytes.size();
    started.library_estimate_s = estimate_s;
    started.model_ms = model_duration_ms({r.segments[0].length, r.segments[1].length, r.segments[2].length});
    started.expected_ms = expected_duration_ms(estimate_s, started.model_ms);
    display->handle(started);

    std::unique_lock<std::mutex> lock(latch.mutex());
    for (;;) {
        // Wakes on completion or on an interrupt; when neither comes within the display's tick,
        // the loop goes on to a progress update.
        latch.wait_for(lock, display->tick(), [&] { return wait.done || latch.is_set(); });
        // Tested before the latch, so a download that completes just as the user interrupts is
        // reported with its real result.
        if (wait.done) break;
        const uint64_t elapsed = milliseconds_since(start);
        if (latch.is_set()) {
            // Recorded and shown before the exit below, since nothing in this function runs after
            // it.
            DownloadFinished stopped = interrupted_event(label, elapsed);
            if (report != nullptr) record_download(*report, place, stopped);
            display->handle(stopped);
            // The library has no cancel: end the process without unloading it
            // under its running worker.
            os::exit_now(to_int(ExitCode::interrupted));
        }
        // The display works without the lock, so slow output does not hold up the completion
        // callback. A completion in the meantime is kept in done and found by the next wait.
        lock.unlock();
        // The percentage follows elapsed time against the expected duration, not bytes confirmed
        // by the device.
        display->handle(DownloadProgress{label, elapsed, progress_percent(elapsed, started.expected_ms)});
        lock.lock();
    }
    const uint32_t result = wait.result;
    lock.unlock();
    DownloadFinished finished = finished_event(label, result, true, milliseconds_since(start), device);
    if (report != nullptr) record_download(*report, place, finished);
    display->handle(finished);
    return ExitCode(finished.exit_code);
}

}  // namespace comflash::tool
