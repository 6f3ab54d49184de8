// The byte channel over the module's one serial port: what start_download
// opens and closes, and hands the engine to read and write through. Its
// functions match the types the protocol and the engine declare (ReadFn,
// WriteFn, DrainFn, SentFn in protocol/link.h, CloseFn and PortLostFn in
// engine/download_engine.h); tests put a scripted device behind those types
// in place of a port.
#pragma once

#include <cstdint>

namespace comflash {

// Opens and configures the port named `name` ("COM7"); 1 on success, 0 on
// failure. `stop`, when not null, ends a write or drain waiting on a stalled line.
int channel_open(const wchar_t* name, bool (*stop)() = nullptr);
uint32_t channel_read(uint8_t* buffer, uint32_t count, uint32_t* received);
uint32_t channel_write(const uint8_t* data, uint32_t count);
// Waits until the bytes written have left the host (bounded on a stalled line).
void channel_drain();
// Waits until the driver's output queue is empty; false on a stalled or lost line.
bool channel_wait_sent();
void channel_close();
// True once the port's device has gone; the engine then stops the download.
bool channel_port_lost();

}  // namespace comflash
