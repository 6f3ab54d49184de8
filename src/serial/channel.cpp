// The module's one serial port and the four channel functions over it.
#include "serial/channel.h"

#include <new>

#include "serial/serial_port.h"

namespace comflash {
namespace {

// Made on first use and never destroyed: a download still running at process
// exit keeps using it until the process is gone. Every download closes it at
// its end, so nothing is left open by a normal unload.
SerialPort& module_port() {
    alignas(SerialPort) static unsigned char storage[sizeof(SerialPort)];
    static SerialPort* const port = new (storage) SerialPort();
    return *port;
}

}  // namespace

int channel_open(const wchar_t* name, bool (*stop)()) { return module_port().open(name, stop); }

uint32_t channel_read(uint8_t* buffer, uint32_t count, uint32_t* received) {
    return module_port().read(buffer, count, received);
}

uint32_t channel_write(const uint8_t* data, uint32_t count) { return module_port().write(data, count); }

void channel_drain() { module_port().drain(); }

bool channel_wait_sent() { return module_port().wait_until_sent(); }

void channel_close() { module_port().close(); }

bool channel_port_lost() { return module_port().lost(); }

}  // namespace comflash
