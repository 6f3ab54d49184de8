// The PL2303 HX as drivers/usb/serial/pl2303.c drives it: the driver tells
// the type from the device descriptor (USB 1.1, bcdDevice 3.00, 64-byte ep0:
// an HX), sends vendor register reads and writes to the device, CDC-like
// class requests for the line coding and the control lines, takes plain data
// in the bulk packets, and reads the UART state from byte 8 of a 10-byte
// interrupt packet.
#include <array>

#include "chip.h"

namespace chip_model {

namespace {

const uint8_t kVendorRead = 0xc0;  // vendor, device, in
const uint8_t kVendorWrite = 0x40;
const uint8_t kVendorRequest = 0x01;
const uint8_t kClassToHost = 0xa1;  // class, interface, in
const uint8_t kClassToInterface = 0x21;
const uint8_t kSetLine = 0x20;
const uint8_t kGetLine = 0x21;
const uint8_t kSetControl = 0x22;
const uint8_t kBreak = 0x23;

const uint8_t kControlDtr = 0x01;
const uint8_t kControlRts = 0x02;
const uint8_t kUartDcd = 0x01;  // in the interrupt packet's UART state
const uint8_t kUartDsr = 0x02;
const uint8_t kUartRing = 0x08;
const uint8_t kUartCts = 0x80;
const size_t kStatePacketSize = 10;
const size_t kStateIndex = 8;

// Register 0 holds the flow control in its top bits; writes to 8 and 9 at
// open reset the data pipes.
const uint8_t kFlowRegister = 0;
const uint8_t kFlowMask = 0xf0;
const uint8_t kResetDownstream = 8;
const uint8_t kResetUpstream = 9;
const size_t kLineCodingSize = 7;

class Pl2303 : public Chip {
public:
    Pl2303() {
        identity_.vendor_id = 0x067b;
        identity_.product_id = 0x2303;
        identity_.bcd_device = 0x0300;
        identity_.bcd_usb = 0x0110;
        identity_.product = "PL2303 HX model";
        identity_.bulk_packet = 64;
        identity_.interrupt_packet = kStatePacketSize;
        identity_.transmit_fifo = 256;
    }
    const char* family() const override { return "pl2303"; }

    std::optional<Bytes> control(const ControlRequest& r, const Bytes& data, Line& line) override {
        if (r.request == kVendorRequest && r.type == kVendorRead) {
            // The driver reads a register at (its number | 0x80) and writes it at its number.
            return Bytes{registers_[r.value & 0x7f]};
        }
        if (r.request == kVendorRequest && r.type == kVendorWrite) {
            write_register(uint8_t(r.value), uint8_t(r.index), line);
            return Bytes{};
        }
        if (r.type == kClassToHost && r.request == kGetLine) return coding_;
        if (r.type != kClassToInterface) return std::nullopt;
        switch (r.request) {
            case kSetLine:
                if (data.size() != kLineCodingSize) return std::nullopt;
                coding_ = data;
                describe(line);
                return Bytes{};
            case kSetControl: line.set_modem_control(r.value & kControlDtr, r.value & kControlRts); return Bytes{};
            case kBreak:
                breaking_ = r.value != 0;
                describe(line);
                return Bytes{};
            default: return std::nullopt;
        }
    }

    Bytes status_packet(const Line& line) const override {
        const ModemInputs in = line.inputs();
        Bytes packet(kStatePacketSize, 0);
        packet[kStateIndex] =
            (in.dcd ? kUartDcd : 0) | (in.dsr ? kUartDsr : 0) | (in.ring ? kUartRing : 0) | (in.cts ? kUartCts : 0);
        return packet;
    }

private:
    void write_register(uint8_t number, uint8_t value, Line& line) {
        registers_[number & 0x7f] = value;
        if (number == kResetDownstream || number == kResetUpstream) {
            line.purge(number == kResetDownstream, number == kResetUpstream);
        } else if (number == kFlowRegister) {
            const uint8_t flow = value & kFlowMask;
            line.say(flow == 0x60 || flow == 0x40 ? "flow control RTS/CTS"
                     : flow == 0xc0               ? "flow control XON/XOFF"
                                                  : "no flow control");
        }
    }

    // The line coding: the baud rate (direct, or a divisor when the top byte
    // has 0x80: 12 MHz * 32 / (mantissa * 4^exponent)), stop bits, parity,
    // data bits.
    uint32_t baud() const {
        if (coding_[3] != 0x80) return little_endian(coding_, 0, 4);
        const unsigned mantissa = coding_[0] | (coding_[1] & 0x01) << 8;
        const unsigned exponent = (coding_[1] >> 1) & 0x07;
        return mantissa == 0 ? 0 : (12000000u * 32 / mantissa) >> (2 * exponent);
    }

    void describe(Line& line) const {
        static const char parities[] = {'N', 'O', 'E', 'M', 'S'};
        line.configure(
            LineSettings{baud(), coding_[6], coding_[5] < 5 ? parities[coding_[5]] : '?', 2u + coding_[4], breaking_});
    }

    std::array<uint8_t, 128> registers_{};
    Bytes coding_ = {0x80, 0x25, 0x00, 0x00, 0, 0, 8};  // 9600 8N1 after reset
    bool breaking_ = false;
};

}  // namespace

std::unique_ptr<Chip> make_pl2303() { return std::make_unique<Pl2303>(); }

}  // namespace chip_model
