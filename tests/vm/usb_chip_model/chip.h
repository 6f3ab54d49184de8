// What one adapter chip model is: its USB identity and endpoints, its answers
// to the vendor and class requests its Linux driver sends, and how it frames
// the bytes it passes to the host. The FunctionFS gadget (function_fs.cpp)
// carries the requests and the bytes; the line (line.h) is the chip's UART.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "line.h"

namespace chip_model {

using Bytes = std::vector<uint8_t>;

struct Identity {
    uint16_t vendor_id = 0;
    uint16_t product_id = 0;
    uint16_t bcd_device = 0;
    uint16_t bcd_usb = 0x0110;  // full speed, as the chips are
    std::string product;
    std::string serial;             // empty: no serial number string (--serial gives one)
    uint16_t bulk_packet = 64;      // wMaxPacketSize of the bulk endpoints at full speed
    uint16_t interrupt_packet = 0;  // 0: no interrupt-in endpoint
    // The UART's transmit FIFO: the host's bytes wait here for the line, so
    // that the driver's queue drains at the line's speed, as with the chip.
    uint16_t transmit_fifo = 64;
};

struct ControlRequest {
    uint8_t type = 0;  // bmRequestType
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    uint16_t length = 0;
    bool device_to_host() const { return (type & 0x80) != 0; }
};

// 16- and 32-bit fields of control data and status packets are little-endian.
inline uint32_t little_endian(const Bytes& data, size_t at, size_t width) {
    uint32_t value = 0;
    for (size_t i = 0; i < width && at + i < data.size(); ++i) value |= uint32_t(data[at + i]) << (8 * i);
    return value;
}
inline void put_little_endian(Bytes& data, size_t at, uint32_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) data[at + i] = uint8_t(value >> (8 * i));
}

class Chip {
public:
    virtual ~Chip() = default;
    virtual const char* family() const = 0;
    const Identity& identity() const { return identity_; }
    void set_serial(const std::string& serial) { identity_.serial = serial; }
    // The answer to a vendor or class request: for a device-to-host request
    // the data (the core sends at most `length` bytes), for a host-to-device
    // one an empty answer; nullopt stalls it, as the chip does with a
    // request it does not know. `data` is what a host-to-device request
    // carried.
    virtual std::optional<Bytes> control(const ControlRequest& request, const Bytes& data, Line& line) = 0;
    // Bytes from the line on their way to the host, framed as the chip sends
    // them in its bulk-in packets. Most chips send them as they are.
    virtual Bytes frame_for_host(const Bytes& from_line) { return from_line; }
    // The packet the interrupt-in endpoint carries for the modem status now;
    // sent at start and whenever the host changes the modem control lines.
    virtual Bytes status_packet(const Line&) const { return {}; }

protected:
    Identity identity_;
};

std::unique_ptr<Chip> make_ch341();
std::unique_ptr<Chip> make_cp210x();
std::unique_ptr<Chip> make_pl2303();

}  // namespace chip_model
