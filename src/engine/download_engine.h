// The one object on which every download runs, and the owner of its state.
// The reply reader and transfer commands are functions of protocol/, the
// payload transform of crypto/; the engine's members of the same names hand
// them its own channel, sequence number and cipher. The segment loop, the
// status and the cancel are here.
#pragma once

#include <atomic>
#include <cstdint>

#include "comflash.h"
#include "engine/segment_policy.h"
#include "engine/status_board.h"
#include "protocol/frame.h"
#include "protocol/link.h"

namespace comflash {

struct AesDecryptSchedule;

// Closes the line at the end of a run.
using CloseFn = void (*)();

// True once the port's device has gone (a pulled adapter): nothing sent on it can reach the device again.
using PortLostFn = bool (*)();

constexpr uint32_t STATE_IDLE = 0;
constexpr uint32_t STATE_TRANSFERRING = 2;
constexpr uint32_t STATE_COMPLETE = 4;

// Whether a download runs and whether it was asked to stop (run_phase).
constexpr uint32_t PHASE_IDLE = 0;
constexpr uint32_t PHASE_RUNNING = 1;
constexpr uint32_t PHASE_CANCEL_REQUESTED = 2;

class DownloadEngine {
public:
    DownloadEngine()
        : sequence(0),
          drain_fn(nullptr),
          sent_fn(nullptr),
          reply_wait_started_ms(0),
          close_fn(nullptr),
          port_lost_fn(nullptr),
          failure(DOWNLOAD_FAILURE_NONE),
          run_phase(PHASE_IDLE),
          figures(no_download_status()),
          bytes_programmed(0) {}
    DownloadEngine(const DownloadEngine&) = delete;
    DownloadEngine& operator=(const DownloadEngine&) = delete;

    // Engine (engine/download_engine.cpp)
    // Resets the status, downloads, and publishes the end: the result it returns.
    uint32_t run(const uint8_t* image, uint32_t length);
    uint32_t download_segments(const uint8_t* image);
    bool send_segment(const uint8_t* source, uint32_t& checksum, uint32_t length, uint32_t& offset);

    // Forwarders (engine/engine_link.cpp) to the protocol's and the crypto's
    // functions, over the engine's own state.
    // Reply reader (protocol/reply_reader.h)
    bool read_reply(uint32_t request_gone_ms, uint8_t* destination, uint32_t capacity, uint32_t& length);
    void discard_stale_input();

    // Transfer commands (protocol/transfer_commands.h); each also sets `state`.
    bool send_data_block(uint32_t& checksum, uint32_t& offset, const uint8_t* block, uint32_t block_length,
                         uint32_t segment_length);
    bool send_program(uint32_t target_address, uint8_t flags, uint32_t checksum, uint32_t length,
                      uint32_t trailing_address);

    // Payload transform (crypto/payload_transform.h), into a buffer of MAX_BLOCK_LENGTH bytes.
    uint32_t transform_payload(const uint8_t* source, uint8_t* destination, int32_t offset, int32_t length);
    uint32_t copy_payload(const uint8_t* source, uint8_t* destination, int32_t offset, int32_t length);
    uint32_t decrypt_payload(const uint8_t* source, uint8_t* destination, int32_t offset, int32_t length);

    // Status and cancel (engine/download_status.cpp)
    // On the host's thread, once a download is accepted and before its
    // worker starts: the figures of a new download, and a download to cancel.
    void accept_download(const uint8_t* image, uint32_t length);
    // Undoes accept_download when the worker could not be started.
    void withdraw_download(const DownloadStatus& previous);
    // Any thread: true when a download was running and is now asked to stop.
    bool request_cancel();
    bool cancel_requested() const { return run_phase.load(std::memory_order_acquire) == PHASE_CANCEL_REQUESTED; }
    bool port_lost() const { return port_lost_fn != nullptr && port_lost_fn(); }
    // What the protocol asks between reads: a cancel, or a port that has gone, ends the request.
    bool must_stop() const { return cancel_requested() || port_lost(); }
    // Any thread: a consistent copy of the status.
    void read_status(DownloadStatus& status) const { board.read(status); }
    // The worker's steps; each publishes the figures.
    void begin_status(const uint8_t* image, uint32_t length);
    void begin_attempt(uint32_t entry, uint32_t attempt);
    void note_block_acknowledged(uint32_t segment_offset);
    void note_programmed(uint32_t segment_length);
    void note_failed_attempt();
    // Settles a cancel asked for since the engine last looked, closes the
    // line and publishes the end; returns the result the completion gets.
    uint32_t end_status(uint32_t result);

    // Engine (engine/download_engine.cpp): the run between its status steps.
    uint32_t download_image(const uint8_t* image, uint32_t length);

    // The engine's channel, sequence number and failure reason as the protocol sees them.
    protocol::Link link();

    uint32_t state;
    uint8_t sequence;
    uint16_t cipher_mode;
    AesDecryptSchedule* schedule;
    const uint8_t* key;
    uint16_t key_length;
    ReadFn read_fn;
    WriteFn write_fn;
    DrainFn drain_fn;                 // used before a retry only; null: nothing to wait for
    SentFn sent_fn;                   // after each request; null: its line time alone counts
    uint32_t reply_wait_started_ms;   // the start of the latest reply deadline: its request's last byte gone
    CloseFn close_fn;                 // called as a run ends, before the end is published; null: nothing to close
    PortLostFn port_lost_fn;          // null: the port never goes away
    uint32_t failure;                 // why the latest request failed: a DOWNLOAD_FAILURE_ value
    std::atomic<uint32_t> run_phase;  // a PHASE_ value; a cancel changes it from another thread
    DownloadStatus figures;           // the worker's copy of the status, published to board
    uint32_t bytes_programmed;        // payload bytes of the programmed segments
    StatusBoard board;
};

}  // namespace comflash
