// One download in this process: start it, show its progress, wait for the
// library's completion, report the result.
#include <comflash.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "duration_model.h"
#include "flash.h"
#include "flash_events.h"
#include "os.h"
#include "progress.h"

namespace comflash::tool {

namespace {

using Clock = std::chrono::steady_clock;

// Shared with the library's worker thread and the interrupt watcher. It is
// never destroyed: after an interrupt the process ends while the worker may
// still hold a pointer to it.
struct DownloadWait {
    // Guards done, interrupted and result: the completion callback, the interrupt watcher and
    // flash_one each hold it while they touch them.
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    bool interrupted = false;
    // Meaningful only once done is true. The callback sets both under one lock, so a waiter that
    // sees done also sees the final result.
    uint32_t result = 0;
};

// The object is created on the first call and the same one is returned afterwards. Nothing resets
// its flags, so a second download in the same process would find done already set.
DownloadWait& download_wait() {
    static DownloadWait* wait = new DownloadWait;
    return *wait;
}

// Runs when the library reports the end of a download. user_data is the DownloadWait address that
// flash_one passed to start_download, so the cast here must mirror the cast there.
void COMFLASH_CALL on_download_complete(uintptr_t user_data, uint32_t result) {
    DownloadWait& wait = *reinterpret_cast<DownloadWait*>(user_data);
    std::lock_guard<std::mutex> lock(wait.mutex);
    wait.result = result;
    wait.done = true;
    wait.changed.notify_all();
}

enum class Display { terminal, plain, json, none };

// Whole milliseconds, rounded down. The steady clock keeps a change of the system time from
// bending the progress or the reported duration.
uint64_t milliseconds_since(Clock::time_point start) {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// The flush matters when the stream is a pipe or a file, where stdio would otherwise hold lines
// back and a reader would see the events late. It also means nothing is pending when exit_now ends
// the process.
void print_line(std::FILE* stream, const std::string& line) {
    std::fputs(line.c_str(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

class Reporter {
public:
    Reporter(Display display, bool quiet, bool child, std::string port)
        : display_(display), quiet_(quiet), child_(child), port_(std::move(port)) {}

    Display display() const { return display_; }

    // Must run before the first progress call, because it stores the expected duration that the
    // percentage is computed from. In JSON display the event is printed even when quiet is set.
    void started(const std::string& device, const std::string& image, uint64_t length, uint32_t estimate_s,
                 uint64_t model_ms, uint64_t expected_ms) {
        expected_ms_ = expected_ms;
        if (display_ == Display::json) {
            print_line(stdout, start_event(port_, device, image, length, estimate_s, model_ms, expected_ms));
        } else if (!quiet_) {
            // A port given as a path has the same text for label and device and is shown once; a
            // numbered port reads like "COM3 (device)".
            const std::string where = device == port_ ? port_ : port_ + " (" + device + ")";
            print_line(stderr, "comflash: flashing '" + image + "' (" + std::to_string(length) + " bytes) to " +
                                   where + ", about " + format_seconds(expected_ms));
        }
    }

    // How long to wait for the next progress update.
    std::chrono::milliseconds tick() const {
        // This is the longest wait, not a fixed one: a completion or an interrupt wakes the loop
        // in flash_one earlier.
        return std::chrono::milliseconds(display_ == Display::terminal ? 200 : display_ == Display::json ? 500 : 250);
    }

    void progress(uint64_t elapsed_ms) {
        // Quiet also silences the JSON progress events, while the start and result events still go
        // out.
        if (quiet_) return;
        const unsigned percent = progress_percent(elapsed_ms, expected_ms_);
        switch (display_) {
            case Display::terminal: {
                // The carriage return redraws over the previous bar, and the closing escape
                // sequence erases what a longer earlier line left on the right.
                const std::string line = "\r" + port_ + " " + progress_bar(percent, 30) + " " +
                                         std::to_string(percent) + "%  " + format_seconds(elapsed_ms) + " of about " +
                                         format_seconds(expected_ms_) + "\x1b[K";
                std::fputs(line.c_str(), stderr);
                std::fflush(stderr);
                bar_shown_ = true;
                break;
            }
            case Display::plain:
                // A line at every tenth: enough for a log, not a flood.
                if (percent / 10 > last_tenth_) {
                    last_tenth_ = percent / 10;
                    print_line(stderr, "comflash: " + port_ + " " + std::to_string(last_tenth_ * 10) + "% (" +
                                           format_seconds(elapsed_ms) + ")");
                }
                break;
            case Display::json: print_line(stdout, progress_event(port_, elapsed_ms, percent)); break;
            case Display::none: break;
        }
    }

    // Used both for a refused start (accepted is false) and for a finished download. The bar is
    // erased first so that the advice does not land on the same terminal line.
    void finished(uint32_t result, bool accepted, uint64_t elapsed_ms, const std::string& device) {
        clear_bar();
        const std::string advice = result_advice(result, port_, device);
        const int exit_code = to_int(exit_code_for_result(result));
        if (display_ == Display::json) {
            print_line(stdout, result_event(port_, result, accepted, elapsed_ms, advice));
            // In JSON display stdout carries only events, so the readable advice goes to stderr,
            // and a child leaves it out because the event already holds it.
            if (!child_ && !advice.empty()) print_line(stderr, "comflash: " + advice);
            return;
        }
        if (!advice.empty()) print_line(stderr, "comflash: " + advice);
        print_line(stdout, result_label(result) + " on " + port_ + " after " + format_seconds(elapsed_ms) +
                               " (exit code " + std::to_string(exit_code) + ")");
    }

    void interrupted(uint64_t elapsed_ms) {
        clear_bar();
        const std::string advice = interrupted_advice(port_);
        if (display_ == Display::json) {
            print_line(stdout, interrupted_event(port_, elapsed_ms, advice));
            if (!child_) print_line(stderr, "comflash: " + advice);
            return;
        }
        print_line(stderr, "comflash: " + advice);
        print_line(stdout, "interrupted on " + port_ + " after " + format_seconds(elapsed_ms) + " (exit code " +
                               std::to_string(to_int(ExitCode::interrupted)) + ")");
    }

private:
    // Does nothing unless a bar is on screen, so logs and JSON output never receive the escape
    // sequence.
    void clear_bar() {
        if (!bar_shown_) return;
        std::fputs("\r\x1b[K", stderr);
        std::fflush(stderr);
        bar_shown_ = false;
    }

    Display display_;
    bool quiet_;
    bool child_;
    std::string port_;
    uint64_t expected_ms_ = 0;
    unsigned last_tenth_ = 0;
    bool bar_shown_ = false;
};

}  // namespace

int flash_one(PortArgument port, const LoadedImage& image, const FlashOptions& options) {
    std::string device;
    std::string label;
    if (port.is_path()) {
        // The library opens port n through COMFLASH_COM<n>: lend it a number.
        port.number = choose_port_number(
            [](uint8_t n) { return os::get_environment(port_environment_name(n)).has_value(); });
        // This has to happen before start_download, which is given only the number. The lambda
        // above treats a number as taken when its variable is already set.
        if (!os::set_environment(port_environment_name(port.number), port.path)) {
            std::fprintf(stderr, "comflash: cannot set %s for '%s'\n", port_environment_name(port.number).c_str(),
                         port.path.c_str());
            return to_int(ExitCode::internal_error);
        }
        device = port.path;
        label = port.path;
    } else {
        device = os::port_device(port.number);
        label = "COM" + std::to_string(port.number);
    }

    const bool json = options.json || options.child;
    // JSON wins over quiet, and quiet wins over the terminal bar. A child always speaks JSON.
    Display display = Display::plain;
    if (json) display = Display::json;
    else if (options.quiet) display = Display::none;
    else if (os::is_terminal(stderr)) display = Display::terminal;
    Reporter reporter(display, options.quiet, options.child, label);

    DownloadWait& wait = download_wait();
    // The watcher is installed before the download starts. An interrupt that arrives in between
    // only sets the flag, and the first wait below returns at once because its condition already
    // holds.
    os::watch_interrupts(
        [&wait] {
            std::lock_guard<std::mutex> lock(wait.mutex);
            wait.interrupted = true;
            wait.changed.notify_all();
        },
        options.child);

    const std::vector<uint8_t>& bytes = image.bytes;
    const Clock::time_point start = Clock::now();
    uint32_t estimate_s = 0;
    // After an accepted start this function returns only once done is set, so the caller's image
    // bytes stay alive for the whole download.
    const uint32_t accepted = start_download(port.number, bytes.data(), uint32_t(bytes.size()), on_download_complete,
                                             reinterpret_cast<uintptr_t>(&wait), &estimate_s);
    // A refused start is reported straight away, without entering the wait loop.
    if (accepted != RESULT_OK) {
        reporter.finished(accepted, false, milliseconds_since(start), device);
        return to_int(exit_code_for_result(accepted));
    }

    const ImageReport& r = image.report;
    const uint64_t model_ms = model_duration_ms({r.segments[0].length, r.segments[1].length, r.segments[2].length});
    reporter.started(device, options.image, bytes.size(), estimate_s, model_ms,
                     expected_duration_ms(estimate_s, model_ms));

    std::unique_lock<std::mutex> lock(wait.mutex);
    for (;;) {
        wait.changed.wait_for(lock, reporter.tick(), [&wait] { return wait.done || wait.interrupted; });
        // done is tested before interrupted, so a download that completes just as the user
        // interrupts is reported with its real result.
        if (wait.done) break;
        const uint64_t elapsed = milliseconds_since(start);
        if (wait.interrupted) {
            reporter.interrupted(elapsed);
            // The library has no cancel: end the process without unloading it
            // under its running worker.
            os::exit_now(to_int(ExitCode::interrupted));
        }
        // Printing can block on a slow terminal or pipe. Without the lock held, the callback and
        // the watcher can still record their news meanwhile, and the condition is checked again
        // before the next wait.
        lock.unlock();
        reporter.progress(elapsed);
        lock.lock();
    }
    const uint32_t result = wait.result;
    lock.unlock();
    reporter.finished(result, true, milliseconds_since(start), device);
    return to_int(exit_code_for_result(result));
}

}  // namespace comflash::tool
