// The CH340/CH341 as drivers/usb/serial/ch341.c drives it: vendor requests to
// the device, a register file the driver writes two registers at a time,
// plain data in the bulk packets and the modem status (inverted) in a 4-byte
// interrupt packet.
#include "chip.h"

#include <array>

namespace chip_model {

namespace {

const uint8_t kDeviceToHost = 0xc0;  // vendor, device, in
const uint8_t kHostToDevice = 0x40;
const uint8_t kReadVersion = 0x5f;
const uint8_t kWriteRegister = 0x9a;
const uint8_t kReadRegister = 0x95;
const uint8_t kSerialInit = 0xa1;
const uint8_t kModemControl = 0xa4;

const uint8_t kRegisterBreak = 0x05;
const uint8_t kRegisterModemStatus = 0x06;  // read with 0x07 as 0x0706
const uint8_t kRegisterPrescaler = 0x12;
const uint8_t kRegisterDivisor = 0x13;
const uint8_t kRegisterLcr = 0x18;
const uint8_t kNoBreak = 0x01;

const uint8_t kLcrEnableParity = 0x08;
const uint8_t kLcrParityEven = 0x10;
const uint8_t kLcrMarkSpace = 0x20;
const uint8_t kLcrStopBits2 = 0x04;
const uint8_t kLcrDefault = 0xc3;  // receive and transmit on, 8N1

const uint8_t kDtr = 0x20;  // in the modem control byte, sent inverted
const uint8_t kRts = 0x40;
const uint8_t kCts = 0x01;  // in the modem status, inverted
const uint8_t kDsr = 0x02;
const uint8_t kRing = 0x04;
const uint8_t kDcd = 0x08;

// From 0x30 on the chip takes the line control in its own register; the
// driver then writes it after the divisor.
const uint8_t kVersion = 0x31;
const uint32_t kClock = 48000000;

class Ch341 : public Chip {
public:
    Ch341() {
        identity_.vendor_id = 0x1a86;
        identity_.product_id = 0x7523;
        identity_.bcd_device = 0x0264;
        identity_.product = "CH340 model";
        identity_.bulk_packet = 32;
        identity_.interrupt_packet = 8;
        identity_.transmit_fifo = 64;  // two packets: one on the line while the next comes in
        reset();
    }
    const char* family() const override { return "ch341"; }

    std::optional<Bytes> control(const ControlRequest& r, const Bytes&, Line& line) override {
        if (r.type == kDeviceToHost && r.request == kReadVersion) return Bytes{kVersion, 0x00};
        if (r.type == kDeviceToHost && r.request == kReadRegister) {
            return Bytes{read_register(uint8_t(r.value), line), read_register(uint8_t(r.value >> 8), line)};
        }
        if (r.type != kHostToDevice) return std::nullopt;
        switch (r.request) {
            case kSerialInit: reset(); return Bytes{};
            case kWriteRegister:
                // Two registers at once: the value names them, the index carries their contents.
                registers_[uint8_t(r.value)] = uint8_t(r.index);
                registers_[uint8_t(r.value >> 8)] = uint8_t(r.index >> 8);
                describe(line);
                return Bytes{};
            case kModemControl: {
                const uint8_t control = uint8_t(~r.value);
                line.set_modem_control(control & kDtr, control & kRts);
                return Bytes{};
            }
            default: return std::nullopt;
        }
    }

    Bytes status_packet(const Line& line) const override {
        // The driver reads the inverted status from the third byte.
        return Bytes{0xe4, 0x00, uint8_t(~status(line)), 0x00};
    }

private:
    void reset() {
        registers_.fill(0);
        registers_[kRegisterBreak] = kNoBreak;
        registers_[kRegisterLcr] = kLcrDefault;
    }

    static uint8_t status(const Line& line) {
        const ModemInputs in = line.inputs();
        return (in.cts ? kCts : 0) | (in.dsr ? kDsr : 0) | (in.ring ? kRing : 0) | (in.dcd ? kDcd : 0);
    }

    uint8_t read_register(uint8_t index, const Line& line) const {
        if (index == kRegisterModemStatus) return uint8_t(~status(line));
        return registers_[index];
    }

    // The baud rate from the prescaler and divisor as ch341_get_divisor()
    // encodes them: clock / (2^(12 - 3 ps - fact) * (256 - divisor)).
    uint32_t baud() const {
        const uint8_t prescaler = registers_[kRegisterPrescaler];
        const unsigned ps = prescaler & 0x03;
        const unsigned fact = (prescaler >> 2) & 0x01;
        const unsigned divisor = 0x100 - registers_[kRegisterDivisor];
        if (divisor == 0 || divisor > 0x100) return 0;
        return kClock / ((1u << (12 - 3 * ps - fact)) * divisor);
    }

    void describe(Line& line) const {
        const uint8_t lcr = registers_[kRegisterLcr];
        char parity = 'N';
        if (lcr & kLcrEnableParity) {
            if (lcr & kLcrMarkSpace) parity = (lcr & kLcrParityEven) ? 'S' : 'M';
            else parity = (lcr & kLcrParityEven) ? 'E' : 'O';
        }
        line.configure(LineSettings{baud(), 5u + (lcr & 0x03), parity, (lcr & kLcrStopBits2) ? 4u : 2u,
                                    !(registers_[kRegisterBreak] & kNoBreak)});
    }

    std::array<uint8_t, 256> registers_{};
};

}  // namespace

std::unique_ptr<Chip> make_ch341() { return std::make_unique<Ch341>(); }

}  // namespace chip_model
