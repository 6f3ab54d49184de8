// The plain display's lines: a start with the image and the time to expect,
// progress at each tenth, retries when verbose, results and the summary.
#include "flash/plain_display.h"

#include "exit_codes.h"
#include "flash/failure_reasons.h"
#include "flash/print_line.h"
#include "flash/progress.h"
#include "text_format.h"

namespace comflash::tool {

// The number of ports fixes the style for the whole run: with one, start, progress and result are
// shown in full; with several, each port gets short padded lines and the details wait for the
// summary.
PlainDisplay::PlainDisplay(const std::vector<std::string>& ports, bool quiet, bool verbose)
    : several_(ports.size() > 1), quiet_(quiet), verbose_(verbose) {
    // Ends as the length of the longest port name, which pad() fills up to: with COM7 and COM12 it
    // is 5, so COM7 gets one space.
    for (const std::string& port : ports) width_ = port.size() > width_ ? port.size() : width_;
}

void PlainDisplay::handle(const FlashEvent& event) {
    // The event's type picks the on() overload at compile time, so a kind of event this display
    // ignores still needs an empty overload.
    std::visit([this](const auto& e) { on(e); }, event);
}

void PlainDisplay::show_start(const DownloadStarted& e) {
    const std::string where = e.device == e.port ? e.port : e.port + " (" + e.device + ")";
    print_line(stderr, "comflash: flashing '" + e.image + "' (" + std::to_string(e.image_length) + " bytes) to " +
                           where + ", about " + format_seconds(e.expected_ms));
}

void PlainDisplay::show_result(const DownloadFinished& e) {
    // The advice goes to stderr and the result line to stdout, so a pipe on stdout receives the
    // result alone.
    if (!e.message.empty()) print_line(stderr, "comflash: " + e.message);
    print_line(stdout, e.result + " on " + e.port + " after " + format_seconds(e.elapsed_ms) + " (exit code " +
                           std::to_string(e.exit_code) + ")");
}

std::string PlainDisplay::retry_line(const DownloadRetry& e) {
    const std::string failed =
        std::to_string(e.failed_attempts) + " failed attempt" + (e.failed_attempts == 1 ? "" : "s");
    // The reason arrives as a name; it is turned back into its failure code first, because the
    // wording is looked up by code.
    return "comflash: " + e.port + ": " + segment_description(e.entry) + ": attempt " + std::to_string(e.attempt) +
           " failed: " + failure_words(failure_from_name(e.reason)) + "; sending the segment again (" + failed +
           " so far)";
}

void PlainDisplay::show_summary(const RunSummary& summary) const {
    if (summary.interrupted) {
        print_line(stderr, "comflash: interrupted: devices whose download did not finish may be partly "
                           "programmed; flash them again before use");
    }
    for (const RunSummary::Port& p : summary.ports) {
        print_line(stdout, pad(p.port) + "  " + p.result + "  " + format_seconds(p.elapsed_ms) + "  (exit code " +
                               std::to_string(p.exit_code) + ")");
        // With several ports on(DownloadFinished) leaves the message out, so a failed port's
        // advice is printed here. A message that comes with exit code 0 is not shown.
        if (p.exit_code != 0 && !p.message.empty()) print_line(stderr, "comflash: " + p.port + ": " + p.message);
    }
    print_line(stdout, std::to_string(summary.succeeded()) + " of " + std::to_string(summary.ports.size()) +
                           " ports programmed" + (summary.interrupted ? ", interrupted" : "") + " (exit code " +
                           std::to_string(summary.exit_code) + ")");
}

void PlainDisplay::show_warning(const DownloadStarted& e) {
    if (!e.warning.empty()) print_line(stderr, "comflash: warning: " + e.warning);
}

void PlainDisplay::on(const DownloadStarted& e) {
    show_warning(e);  // not progress: --quiet keeps it
    if (quiet_) return;
    if (several_) {
        print_line(stderr, "comflash: " + pad(e.port) + " started, about " + format_seconds(e.expected_ms));
    } else {
        show_start(e);
    }
}

void PlainDisplay::on(const DownloadProgress& e) {
    // A zero total would divide by zero below. Several ports are left out as well: last_tenth_ is
    // a single value and could not follow each of them.
    if (quiet_ || several_ || e.bytes_total == 0) return;
    // A line at every tenth of the bytes acknowledged (the last tenth comes
    // with the result): enough for a log, not a flood.
    const uint64_t tenth = e.bytes_done * 10 / e.bytes_total;
    // Each tenth prints at most once, and skipped ones are not made up for: going from 1,400 to
    // 2,600 of 5,000 bytes moves from tenth 2 to 5 and prints only 50%. If the count falls back,
    // nothing prints until it passes the highest tenth shown.
    if (tenth > last_tenth_ && tenth < 10) {
        last_tenth_ = tenth;
        print_line(stderr, "comflash: " + e.port + " " + std::to_string(tenth * 10) + "% of " +
                               format_bytes(e.bytes_total) + " acknowledged, " +
                               (e.entry ? segment_position(*e.entry) : std::string("no segment")) + ", " +
                               std::to_string(e.failed_attempts) + " failed attempts, " + format_seconds(e.elapsed_ms));
    }
}

void PlainDisplay::on(const DownloadRetry& e) {
    if (verbose_) print_line(stderr, retry_line(e));
}

void PlainDisplay::on(const DownloadFinished& e) {
    // One port's result shows even when quiet; with several, quiet leaves the results to the
    // summary.
    if (!several_) {
        show_result(e);
    } else if (!quiet_) {
        print_line(stderr, "comflash: " + pad(e.port) + " " + e.result + " after " + format_seconds(e.elapsed_ms));
    }
}

void PlainDisplay::on(const FlashError& e) {
    // Before any download: no time has passed on the port.
    if (several_ && !quiet_) print_line(stderr, "comflash: " + pad(e.port) + " error after " + format_seconds(0));
}

std::string PlainDisplay::pad(const std::string& port) const {
    // The size test comes first because the subtraction is unsigned and would wrap for a name
    // longer than width_; such a name is returned uncut.
    return port.size() >= width_ ? port : port + std::string(width_ - port.size(), ' ');
}

}  // namespace comflash::tool
