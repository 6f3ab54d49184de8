// The download's status record as other threads read it. The worker writes
// it while a download runs and the host's thread while it accepts one; the
// busy lock keeps those two from writing at once. Readers come from any
// thread at any time, so the record is a sequence lock: a writer never
// waits, and a reader retries until it has copied the record between two
// writes.
#pragma once

#include <atomic>
#include <cstdint>

#include "comflash.h"

namespace comflash {

class StatusBoard {
public:
    // The record of a library that has run no download.
    StatusBoard();
    StatusBoard(const StatusBoard&) = delete;
    StatusBoard& operator=(const StatusBoard&) = delete;

    // Replaces the whole record; `status.size` is not stored. One writer at a time.
    void publish(const DownloadStatus& status);
    // Copies the record into every field of `status` but `size`.
    void read(DownloadStatus& status) const;

private:
    static constexpr int FIELD_COUNT = 9;  // the fields after `size`

    std::atomic<uint32_t> version;  // odd while a write is under way
    std::atomic<uint32_t> fields[FIELD_COUNT];
};

// The record of a library that has run no download.
DownloadStatus no_download_status();

}  // namespace comflash
