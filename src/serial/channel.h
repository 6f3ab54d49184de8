// The byte channel over the module's one serial port: what start_download
// opens and closes, and hands the engine to read and write through. Its
// functions match the types the protocol and the engine declare (ReadFn,
// WriteFn, DrainFn in protocol/link.h, CloseFn in engine/download_engine.h);
// tests put a scripted device behind those types in place of a port.
#pragma once

#include <cstdint>

namespace comflash {

// Opens and configures the port named `name` ("COM7"); 1 on success, 0 on failure.
int channel_open(const wchar_t* name);
uint32_t channel_read(uint8_t* buffer, uint32_t count, uint32_t* received);
uint32_t channel_write(const uint8_t* data, uint32_t count);
// Waits until the bytes written have left the host (bounded on a stalled line).
void channel_drain();
void channel_close();

}  // namespace comflash
