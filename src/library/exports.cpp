// The exported functions and the download's worker thread.
#include <cstddef>
#include <cstring>
#include <cwchar>
#include <new>

#include "comflash.h"
#include "engine/download_engine.h"
#include "engine/download_estimate.h"
#include "engine/image_format.h"
#include "library/library_state.h"
#include "platform/platform.h"
#include "serial/channel.h"

namespace comflash {
namespace {

struct DownloadRequest {
    const uint8_t* image;
    uint32_t length;
    CompletionCallback completion;
    uintptr_t user_data;
};

// A cancel ends a write or a drain that waits on a stalled line.
bool download_cancelled() { return module_engine != nullptr && module_engine->cancel_requested(); }

void download_worker(void* argument) {
    DownloadRequest* request = static_cast<DownloadRequest*>(argument);
    // The run closes the port (close_fn) before it publishes its end.
    const uint32_t result = module_engine->run(request->image, request->length);
    request->completion(request->user_data, result);
    delete request;
    busy_lock_release();
}

}  // namespace
}  // namespace comflash

using namespace comflash;

extern "C" uint32_t COMFLASH_CALL get_fwinfo(const uint8_t* image, uint32_t length, uint8_t* info) {
    if (image == nullptr || length == 0 || info == nullptr) return RESULT_INVALID_ARGUMENT;
    uint8_t record[sizeof(FirmwareInfo)];
    if (validate_image(image, length, record) != RESULT_OK) return RESULT_INVALID_IMAGE;
    for (size_t i = 0; i < sizeof record; ++i) info[i] = record[i];
    return RESULT_OK;
}

extern "C" uint32_t COMFLASH_CALL start_download(uint8_t port, const uint8_t* image, uint32_t length,
                                                 CompletionCallback completion, uintptr_t user_data,
                                                 uint32_t* estimate) {
    if (port == 0 || image == nullptr || length == 0 || completion == nullptr) return RESULT_INVALID_ARGUMENT;
    if (!busy_lock_try_take()) return RESULT_BUSY;
    if (module_engine == nullptr) {
        busy_lock_release();
        return RESULT_BUSY;
    }
    if (validate_image(image, length, nullptr) != RESULT_OK) {
        busy_lock_release();
        return RESULT_INVALID_IMAGE;
    }

    wchar_t name[10];
    std::swprintf(name, sizeof name / sizeof name[0], L"COM%u", unsigned(port));
    if (!channel_open(name, download_cancelled)) {
        busy_lock_release();
        return RESULT_PORT_OPEN_FAILED;
    }
    module_engine->read_fn = channel_read;
    module_engine->write_fn = channel_write;
    module_engine->drain_fn = channel_drain;
    module_engine->sent_fn = channel_wait_sent;
    module_engine->close_fn = channel_close;
    module_engine->port_lost_fn = channel_port_lost;

    if (estimate != nullptr) *estimate = download_estimate_seconds(length);

    DownloadRequest* request = new (std::nothrow) DownloadRequest{image, length, completion, user_data};
    // The new figures are there, and the download can be cancelled, before
    // this call returns. Under the signal's lock a cancel finds either the
    // download that ran before, whose raise then comes before this lower, or
    // this one; and none is taken for a download that does not start.
    DownloadStatus previous = no_download_status();
    module_engine->read_status(previous);
    cancel_signal_lock();
    cancel_signal_lower();
    module_engine->accept_download(image, length);
    const bool started = request != nullptr && thread_start_detached(download_worker, request);
    if (!started) module_engine->withdraw_download(previous);
    cancel_signal_unlock();
    if (!started) {
        // Nothing was started: undo the open and the take, as for every other refusal.
        delete request;
        channel_close();
        busy_lock_release();
        return RESULT_BUSY;
    }
    return RESULT_OK;
}

// The record only grows at its end: a host's record of another version gets
// the bytes both versions have, and `size` tells it how many those were.
static_assert(offsetof(DownloadStatus, last_failure) + sizeof(uint32_t) == DOWNLOAD_STATUS_SIZE_V1,
              "the first version ends at last_failure");

extern "C" uint32_t COMFLASH_CALL get_download_status(DownloadStatus* status) {
    if (status == nullptr || status->size < DOWNLOAD_STATUS_SIZE_V1) return RESULT_INVALID_ARGUMENT;
    DownloadStatus record = no_download_status();
    if (module_engine != nullptr) module_engine->read_status(record);
    const uint32_t filled = status->size < sizeof record ? status->size : uint32_t(sizeof record);
    record.size = filled;
    std::memcpy(status, &record, filled);
    return RESULT_OK;
}

extern "C" uint32_t COMFLASH_CALL cancel_download(void) {
    if (module_engine == nullptr) return RESULT_INVALID_ARGUMENT;
    cancel_signal_lock();
    const bool asked = module_engine->request_cancel();
    // Ends the worker's pause at once; a reply wait notices within one read.
    if (asked) cancel_signal_raise();
    cancel_signal_unlock();
    return asked ? RESULT_OK : RESULT_INVALID_ARGUMENT;
}
