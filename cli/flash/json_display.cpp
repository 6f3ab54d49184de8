// The JSON display: progress thinned to an object per interval (or per
// change of segment or attempt), every other event as it comes, and with
// one port the warnings and advice on stderr as well.
#include "flash/json_display.h"

#include "flash/plain_display.h"
#include "flash/print_line.h"

namespace comflash::tool {

bool JsonDisplay::due(const DownloadProgress& p) const {
    const auto it = last_progress_.find(p.port);
    if (it == last_progress_.end()) return true;
    const DownloadProgress& last = it->second;
    // With an interval of 500 ms and a last printed event at 1200 ms, an otherwise unchanged
    // reading goes out from 1700 ms on. Readings held back are not stored, so they do not push
    // that moment back.
    return p.entry != last.entry || p.attempt != last.attempt || p.segments_programmed != last.segments_programmed ||
           p.elapsed_ms >= last.elapsed_ms + interval_ms_;
}

void JsonDisplay::handle(const FlashEvent& event) {
    if (const auto* progress = std::get_if<DownloadProgress>(&event)) {
        if (quiet_ || !due(*progress)) return;
        last_progress_[progress->port] = *progress;
    }
    const Json json = to_json(event);
    if (json.is_null()) return;
    print_line(stdout, to_json_line(json));
    if (const auto* retry = std::get_if<DownloadRetry>(&event); retry != nullptr && verbose_) {
        print_line(stderr, PlainDisplay::retry_line(*retry));
    }
    const auto* started = std::get_if<DownloadStarted>(&event);
    if (advice_on_stderr_ && started != nullptr && !started->warning.empty()) {
        print_line(stderr, "comflash: warning: " + started->warning);
    }
    const auto* finished = std::get_if<DownloadFinished>(&event);
    if (advice_on_stderr_ && finished != nullptr && !finished->message.empty()) {
        print_line(stderr, "comflash: " + finished->message);
    }
}

}  // namespace comflash::tool
