// What the protocol works over: the channel's functions, the request
// sequence number and where a failed request leaves its reason. The caller
// owns every field the link refers to and lends them for one call, so the
// protocol keeps no state of its own between calls.
#pragma once

#include <cstdint>

namespace comflash {

// The channel as the protocol uses it; start_download hands over the serial
// port's functions, tests a scripted device.
// Reads up to `count` bytes within the channel's time-outs; callers judge a
// read by `*received` alone.
using ReadFn = uint32_t (*)(uint8_t* buffer, uint32_t count, uint32_t* received);
// Writes `count` bytes; returns `count` when all went out, otherwise 0.
using WriteFn = uint32_t (*)(const uint8_t* data, uint32_t count);
// Returns once every byte written has left the host (a write returns when the
// bytes are handed to the driver, which may still be sending them).
using DrainFn = void (*)();
// Returns once the driver's output queue is empty: true then. False when the
// line took none of it for the stall time (a far end that stopped reading),
// when it has stalled before and has not moved since, when the port is lost,
// or when a stop was asked for.
using SentFn = bool (*)();

}  // namespace comflash

namespace comflash::protocol {

struct Link {
    ReadFn read;
    WriteFn write;
    DrainFn drain;  // null: nothing to wait for before dropping stale input
    SentFn sent;    // null: the line does not report its queue; the request's line time alone counts
    // Asked between reads and before each request: true once the download
    // has been asked to stop. Null: never. `context` is handed back to it.
    bool (*cancel_requested)(const void* context);
    const void* context;
    uint8_t& sequence;                // the number the next request carries
    uint32_t& failure;                // why the latest request failed: a DOWNLOAD_FAILURE_ value
    uint32_t& reply_wait_started_ms;  // the start of the latest reply deadline: its request's last byte gone

    bool cancelled() const { return cancel_requested != nullptr && cancel_requested(context); }
};

}  // namespace comflash::protocol
