// The download's status figures and its cancel. The worker keeps its own
// copy of the figures and publishes the whole record after every step, so
// that a reader never sees one step half done.
#include "engine/download_engine.h"
#include "engine/image_format.h"

namespace comflash {
namespace {

// The figures are 32 bits wide; overlapping segments may add up to more.
uint32_t add_saturated(uint32_t a, uint32_t b) { return b > 0xFFFFFFFFu - a ? 0xFFFFFFFFu : a + b; }

uint32_t total_segment_length(const uint8_t* image, uint32_t length) {
    // The table lies in the header; only an image too short to have one has no total.
    if (image == nullptr || length < IMAGE_MIN_LENGTH) return 0;
    uint32_t total = 0;
    for (uint32_t entry = 0; entry < SEGMENT_COUNT; ++entry) {
        total = add_saturated(total, segment_entry(image, entry).segment_length);
    }
    return total;
}

}  // namespace

void DownloadEngine::accept_download(const uint8_t* image, uint32_t length) {
    begin_status(image, length);
    run_phase.store(PHASE_RUNNING, std::memory_order_release);
}

void DownloadEngine::withdraw_download(const DownloadStatus& previous) {
    run_phase.store(PHASE_IDLE, std::memory_order_release);
    figures = previous;
    board.publish(figures);
}

bool DownloadEngine::request_cancel() {
    uint32_t phase = PHASE_RUNNING;
    if (run_phase.compare_exchange_strong(phase, PHASE_CANCEL_REQUESTED, std::memory_order_acq_rel)) return true;
    // Asked before: the download is still running and will stop.
    return phase == PHASE_CANCEL_REQUESTED;
}

void DownloadEngine::begin_status(const uint8_t* image, uint32_t length) {
    figures = no_download_status();
    figures.state = DOWNLOAD_STATE_RUNNING;
    figures.bytes_total = total_segment_length(image, length);
    failure = DOWNLOAD_FAILURE_NONE;
    bytes_programmed = 0;
    board.publish(figures);
}

void DownloadEngine::begin_attempt(uint32_t entry, uint32_t attempt) {
    figures.segment = entry;
    figures.attempt = attempt;
    figures.bytes_done = bytes_programmed;
    board.publish(figures);
}

void DownloadEngine::note_block_acknowledged(uint32_t segment_offset) {
    figures.bytes_done = add_saturated(bytes_programmed, segment_offset);
    board.publish(figures);
}

void DownloadEngine::note_programmed(uint32_t segment_length) {
    bytes_programmed = add_saturated(bytes_programmed, segment_length);
    figures.segments_programmed += 1;
    figures.bytes_done = bytes_programmed;
    board.publish(figures);
}

void DownloadEngine::note_failed_attempt() {
    figures.failed_attempts += 1;
    figures.last_failure = failure;
    board.publish(figures);
}

uint32_t DownloadEngine::end_status(uint32_t result) {
    // From here on a cancel finds no download running. One accepted before
    // now fails the download, however far it got.
    if (run_phase.exchange(PHASE_IDLE, std::memory_order_acq_rel) == PHASE_CANCEL_REQUESTED) {
        result = RESULT_DOWNLOAD_FAILED;
        figures.last_failure = DOWNLOAD_FAILURE_CANCELLED;
    }
    // The port is closed before anyone can read that the download ended.
    if (close_fn != nullptr) close_fn();
    figures.state = DOWNLOAD_STATE_ENDED;
    figures.result = result;
    if (result == RESULT_OK) figures.segment = DOWNLOAD_SEGMENT_NONE;
    board.publish(figures);
    return result;
}

}  // namespace comflash
