// The byte channel over the module's one serial port: what start_download
// opens and closes, and what the engine reads and writes through. The
// function types are the channel as the layers above see it; tests put a
// scripted device behind them in place of a port.
#pragma once

#include <cstdint>

namespace comflash {

// Reads up to `count` bytes within the channel's time-outs; callers judge a
// read by `*received` alone.
using ReadFn = uint32_t (*)(uint8_t* buffer, uint32_t count, uint32_t* received);
// Writes `count` bytes; returns `count` when all went out, otherwise 0.
using WriteFn = uint32_t (*)(const uint8_t* data, uint32_t count);
// Returns once every byte written has left the host (a write returns when the
// bytes are handed to the driver, which may still be sending them).
using DrainFn = void (*)();
// Closes the line.
using CloseFn = void (*)();

// Opens and configures the port named `name` ("COM7"); 1 on success, 0 on
// failure. `stop`, when not null, ends a write or drain waiting on a stalled line.
int channel_open(const wchar_t* name, bool (*stop)() = nullptr);
uint32_t channel_read(uint8_t* buffer, uint32_t count, uint32_t* received);
uint32_t channel_write(const uint8_t* data, uint32_t count);
// Waits until the bytes written have left the host (bounded on a stalled line).
void channel_drain();
void channel_close();
// True once the port's device has gone; the engine then stops the download.
bool channel_port_lost();

}  // namespace comflash
