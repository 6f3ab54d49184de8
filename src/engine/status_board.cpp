// The status record's sequence lock: the worker publishes each field in
// turn between two version steps, and readers copy until no write came between.
#include "engine/status_board.h"

namespace comflash {
namespace {

// The fields after `size`, in the order of the struct.
uint32_t DownloadStatus::*const STATUS_FIELDS[] = {
    &DownloadStatus::state,        &DownloadStatus::result,
    &DownloadStatus::segment,      &DownloadStatus::segments_programmed,
    &DownloadStatus::bytes_done,   &DownloadStatus::bytes_total,
    &DownloadStatus::attempt,      &DownloadStatus::failed_attempts,
    &DownloadStatus::last_failure,
};

}  // namespace

DownloadStatus no_download_status() {
    DownloadStatus status{};
    status.size = sizeof(DownloadStatus);
    status.state = DOWNLOAD_STATE_NONE;
    status.segment = DOWNLOAD_SEGMENT_NONE;
    return status;
}

StatusBoard::StatusBoard() : version(0) {
    static_assert(sizeof STATUS_FIELDS / sizeof STATUS_FIELDS[0] == FIELD_COUNT, "one slot per field");
    static_assert(sizeof(DownloadStatus) == sizeof(uint32_t) * (FIELD_COUNT + 1), "no field left out");
    const DownloadStatus initial = no_download_status();
    for (int i = 0; i < FIELD_COUNT; ++i) fields[i].store(initial.*STATUS_FIELDS[i], std::memory_order_relaxed);
}

// Release stores and acquire loads throughout, rather than fences (which
// ThreadSanitizer cannot follow); on x86 they cost no more than plain ones.
void StatusBoard::publish(const DownloadStatus& status) {
    const uint32_t start = version.load(std::memory_order_relaxed);
    version.store(start + 1, std::memory_order_relaxed);
    // Each release store carries the odd version before it: a reader that
    // sees a new field also sees that a write is under way.
    for (int i = 0; i < FIELD_COUNT; ++i) fields[i].store(status.*STATUS_FIELDS[i], std::memory_order_release);
    version.store(start + 2, std::memory_order_release);
}

void StatusBoard::read(DownloadStatus& status) const {
    uint32_t copy[FIELD_COUNT];
    for (;;) {
        const uint32_t before = version.load(std::memory_order_acquire);
        if (before & 1u) continue;  // a write is under way: it ends in a few stores
        // Acquire loads keep the second look at the version after them.
        for (int i = 0; i < FIELD_COUNT; ++i) copy[i] = fields[i].load(std::memory_order_acquire);
        if (version.load(std::memory_order_relaxed) == before) break;
    }
    for (int i = 0; i < FIELD_COUNT; ++i) status.*STATUS_FIELDS[i] = copy[i];
}

}  // namespace comflash
