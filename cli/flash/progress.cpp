/*
 * Turns successive status readings into failed attempts, a percentage, a line rate and a remaining
 * time. update() compares each reading with the one before and stores the counters and times from
 * which the const methods then compute, so their answers change only with the next reading. Its
 * times must not run backwards, because they are subtracted unsigned. Lengths are held by table
 * entry while bytes are counted in sending order; send_position() and SEND_ORDER translate between
 * the two.
 */
#include "flash/progress.h"

#include "duration_model.h"
#include "engine/image_format.h"
#include "flash/failure_reasons.h"
#include "text_format.h"

namespace comflash::tool {

ProgressTracker::ProgressTracker(const std::array<uint32_t, 3>& segment_lengths) : lengths_(segment_lengths) {
    // Without this the zero-initialised status would name table entry 0 before any reading.
    summary_.status.segment = DOWNLOAD_SEGMENT_NONE;
}

uint32_t ProgressTracker::length_of(uint32_t entry) const { return entry < lengths_.size() ? lengths_[entry] : 0; }

// Sums the segments sent before this one, which gives the value of bytes_done at which it begins.
uint64_t ProgressTracker::segment_base(uint32_t entry) const {
    uint64_t base = 0;
    for (uint32_t position = 0; position < send_position(entry) && position < SEGMENT_COUNT; ++position) {
        base += lengths_[SEND_ORDER[position]];
    }
    return base;
}

bool ProgressTracker::pausing() const {
    // The programmed count passes a segment's position once that segment is done: position 0 with
    // 1 programmed means the first is finished and the next has not begun.
    const DownloadStatus& s = summary_.status;
    // A segment and its attempt stay shown through the pause after it is programmed.
    return s.state == DOWNLOAD_STATE_RUNNING && send_position(s.segment) < SEGMENT_COUNT &&
           s.segments_programmed > send_position(s.segment);
}

bool ProgressTracker::attempt_failed() const {
    // With 2 failures before the segment and attempt 3 current, a total of 4 leaves 2, so the
    // attempt is still running; a total of 5 gives 3, so it has failed.
    const DownloadStatus& s = summary_.status;
    // Every earlier attempt at the segment failed; when the current one has
    // failed too, the segment's failures reach its attempt number.
    return s.attempt > 0 && s.failed_attempts - failures_before_segment_ >= s.attempt;
}

bool ProgressTracker::sending() const {
    const DownloadStatus& s = summary_.status;
    return s.state == DOWNLOAD_STATE_RUNNING && send_position(s.segment) < SEGMENT_COUNT && !pausing() &&
           !attempt_failed();
}

std::vector<FailedAttempt> ProgressTracker::update(const DownloadStatus& status, uint64_t now_ms) {
    const DownloadStatus previous = summary_.status;
    const bool had_reading = have_reading_;
    // Must be asked before the new status is stored, because sending() reads the stored one.
    const bool was_sending = had_reading && sending();
    const uint32_t failed_before = had_reading ? previous.failed_attempts : 0;

    if (!had_reading || status.segment != previous.segment) failures_before_segment_ = failed_before;
    if (!had_reading || status.bytes_done != previous.bytes_done) bytes_changed_ms_ = now_ms;
    summary_.status = status;
    have_reading_ = true;

    std::vector<FailedAttempt> failed;
    // Several attempts may fail between two readings: a total going from 3 to 5 yields records 4
    // and 5, and only 5 carries a reason. If 3 was the count before this segment, they are its
    // attempts 1 and 2.
    for (uint32_t total = failed_before + 1; total <= status.failed_attempts; ++total) {
        FailedAttempt f;
        f.segment = status.segment;
        f.attempt = total - failures_before_segment_;
        f.failed_attempts = total;
        if (total == status.failed_attempts) f.reason = status.last_failure;
        // A missing or out-of-range reason is counted at index 0, which also keeps the index
        // within the array.
        summary_.failures[f.reason && *f.reason < summary_.failures.size() ? *f.reason : 0] += 1;
        const FailureReason* reason = f.reason ? failure_reason(*f.reason) : nullptr;
        if (reason != nullptr && reason->device_answered) summary_.device_answered = true;
        // A cancel ends the download; it is not an attempt to retry.
        if (f.reason != DOWNLOAD_FAILURE_CANCELLED) failed.push_back(f);
    }
    if (status.bytes_done > 0 || status.segments_programmed > 0) summary_.device_answered = true;

    // The rate counts the time of readings taken while a block was on the
    // line, and what was acknowledged in it. An attempt that began since the
    // previous reading counts from that reading: a little long, never short.
    if (had_reading && status.state == DOWNLOAD_STATE_RUNNING && !attempt_failed()) {
        const bool same_attempt = status.segment == previous.segment && status.attempt == previous.attempt;
        if (same_attempt && was_sending) {
            sending_ms_ += now_ms - now_ms_;
            // bytes_done can be lower than before, and the unsigned difference would then wrap;
            // the time still counts.
            if (status.bytes_done > previous.bytes_done) sending_bytes_ += status.bytes_done - previous.bytes_done;
        } else if (!same_attempt && send_position(status.segment) < SEGMENT_COUNT) {
            sending_ms_ += now_ms - now_ms_;
            // A new attempt starts at the segment's base, so only the bytes beyond it belong to
            // this attempt: base 4096 and 4608 done add 512.
            const uint64_t base = segment_base(status.segment);
            if (status.bytes_done > base) sending_bytes_ += status.bytes_done - base;
        }
    }
    // Resetting before setting gives a pause at another segment its own start time, while a
    // continuing pause keeps its first reading.
    if (!pausing() || status.segment != previous.segment) pause_seen_ms_.reset();
    if (pausing() && !pause_seen_ms_) pause_seen_ms_ = now_ms;
    now_ms_ = now_ms;
    return failed;
}

std::optional<double> ProgressTracker::rate_bytes_per_ms() const {
    if (sending_bytes_ == 0 || sending_ms_ == 0) return std::nullopt;
    return double(sending_bytes_) / double(sending_ms_);
}

uint64_t ProgressTracker::shown_bytes() const {
    const DownloadStatus& s = summary_.status;
    const uint64_t done = s.bytes_done;
    if (!sending()) return done;
    // Only once the device has acknowledged a block of this attempt: a
    // device that does not answer shows no progress.
    const uint64_t base = segment_base(s.segment);
    if (done <= base) return done;
    // next_block_end() works with offsets inside the segment, hence the base taken off and added
    // back.
    const uint64_t block_end = base + next_block_end(length_of(s.segment), done - base);
    if (block_end <= done) return done;
    // The model's rate stands in until one is measured. At 2 bytes per ms, 1000 done and a block
    // ending at 1256, 50 ms shows 1100, and 200 ms would give 1400 but stops at 1256.
    const double rate = rate_bytes_per_ms().value_or(model_block_rate_bytes_per_ms());
    const uint64_t moved = done + uint64_t(rate * double(now_ms_ - bytes_changed_ms_));
    return moved < block_end ? moved : block_end;
}

unsigned ProgressTracker::percent() const {
    const DownloadStatus& s = summary_.status;
    uint64_t percent = 0;
    if (s.bytes_total == 0) {
        percent = uint64_t(s.segments_programmed) * 100 / SEGMENT_COUNT;
    } else {
        percent = shown_bytes() * 100 / s.bytes_total;
    }
    return percent > PROGRESS_CAP ? PROGRESS_CAP : unsigned(percent);
}

std::optional<uint64_t> ProgressTracker::eta_ms() const {
    const std::optional<double> rate = rate_bytes_per_ms();
    if (!rate) return std::nullopt;
    const DownloadStatus& s = summary_.status;
    // Counts from acknowledged bytes, not the estimate the bar shows.
    const uint64_t remaining = s.bytes_total > s.bytes_done ? s.bytes_total - s.bytes_done : 0;
    std::optional<uint64_t> pause_elapsed;
    if (pause_seen_ms_) pause_elapsed = now_ms_ - *pause_seen_ms_;
    return uint64_t(double(remaining) / *rate) + pauses_to_come_ms(s.segments_programmed, pause_elapsed);
}

std::string progress_bar(unsigned percent, unsigned width) {
    // The limit keeps filled within width, as width - filled would otherwise wrap. 45 percent of
    // 30 cells gives 13 filled and 17 empty.
    if (percent > 100) percent = 100;
    const unsigned filled = percent * width / 100;
    return "[" + std::string(filled, '#') + std::string(width - filled, '-') + "]";
}

}  // namespace comflash::tool
