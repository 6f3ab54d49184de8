// The module's one serial port and the four channel functions over it.
#include "serial/channel.h"

#include "serial/serial_port.h"

namespace comflash {
namespace {

// Constructed closed with the module's static objects; its destructor closes
// it, if still open, when they are finished at unload.
SerialPort module_port;

}  // namespace

int channel_open(const wchar_t* name) { return module_port.open(name); }

uint32_t channel_read(uint8_t* buffer, uint32_t count, uint32_t* received) {
    return module_port.read(buffer, count, received);
}

uint32_t channel_write(const uint8_t* data, uint32_t count) { return module_port.write(data, count); }

void channel_close() { module_port.close(); }

}  // namespace comflash
