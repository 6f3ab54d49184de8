// The CP2102 as drivers/usb/serial/cp210x.c drives it: requests to the
// interface (the index is the interface number) for the UART's settings, a
// vendor request to the device for the part number, plain data in the bulk
// packets unless the host turns on event insertion (then the escape byte is
// doubled as ESC 0x00), and no interrupt endpoint: the host reads the modem
// status and the queue counts with control requests.
#include "chip.h"

namespace chip_model {

namespace {

const uint8_t kInterfaceToHost = 0xc1;  // vendor, interface, in
const uint8_t kHostToInterface = 0x41;
const uint8_t kDeviceToHost = 0xc0;

const uint8_t kIfcEnable = 0x00;
const uint8_t kSetLineCtl = 0x03;
const uint8_t kGetLineCtl = 0x04;
const uint8_t kSetBreak = 0x05;
const uint8_t kSetMhs = 0x07;
const uint8_t kGetMdmsts = 0x08;
const uint8_t kGetChars = 0x0e;
const uint8_t kGetCommStatus = 0x10;
const uint8_t kPurge = 0x12;
const uint8_t kSetFlow = 0x13;
const uint8_t kGetFlow = 0x14;
const uint8_t kEmbedEvents = 0x15;
const uint8_t kSetChars = 0x19;
const uint8_t kGetBaudrate = 0x1d;
const uint8_t kSetBaudrate = 0x1e;
const uint8_t kVendorSpecific = 0xff;
const uint16_t kGetPartnum = 0x370b;
const uint8_t kPartnumCp2102 = 0x02;

// SET_MHS and GET_MDMSTS bits.
const uint16_t kDtr = 0x0001;
const uint16_t kRts = 0x0002;
const uint16_t kCts = 0x0010;
const uint16_t kDsr = 0x0020;
const uint16_t kRing = 0x0040;
const uint16_t kDcd = 0x0080;
const uint16_t kWriteDtr = 0x0100;
const uint16_t kWriteRts = 0x0200;

// PURGE bits, as the driver's comment gives them: 0 or 2 the transmit queue, 1 or 3 the receive queue.
const uint16_t kPurgeTransmit = 0x0005;
const uint16_t kPurgeReceive = 0x000a;

const size_t kCommStatusSize = 0x13;
const size_t kFlowSize = 0x10;
const size_t kCharsSize = 6;

class Cp210x : public Chip {
public:
    Cp210x() {
        identity_.vendor_id = 0x10c4;
        identity_.product_id = 0xea60;
        identity_.bcd_device = 0x0100;
        identity_.product = "CP2102 model";
        identity_.bulk_packet = 64;
        identity_.transmit_fifo = 640;
    }
    const char* family() const override { return "cp210x"; }

    std::optional<Bytes> control(const ControlRequest& r, const Bytes& data, Line& line) override {
        if (r.type == kDeviceToHost && r.request == kVendorSpecific && r.value == kGetPartnum) {
            // A genuine CP2102 answers a two-byte read with two bytes (the driver tells fakes by one).
            return Bytes{kPartnumCp2102, 0x00};
        }
        if (r.type == kInterfaceToHost) return read(r, line);
        if (r.type == kHostToInterface) return write(r, data, line);
        return std::nullopt;
    }

    Bytes frame_for_host(const Bytes& from_line) override {
        if (escape_ == 0) return from_line;
        Bytes framed;
        framed.reserve(from_line.size() + 8);
        for (uint8_t byte : from_line) {
            framed.push_back(byte);
            if (byte == escape_) framed.push_back(0x00);  // the escape byte itself, not an event
        }
        return framed;
    }

private:
    std::optional<Bytes> read(const ControlRequest& r, Line& line) const {
        switch (r.request) {
            case kGetMdmsts: {
                const ModemInputs in = line.inputs();
                const uint16_t status = (line.dtr() ? kDtr : 0) | (line.rts() ? kRts : 0) | (in.cts ? kCts : 0) |
                                        (in.dsr ? kDsr : 0) | (in.ring ? kRing : 0) | (in.dcd ? kDcd : 0);
                return Bytes{uint8_t(status)};
            }
            case kGetCommStatus: {
                // The queue counts come from the line: what the device has not read yet is still
                // to go out of the chip, what the host has not read yet is in its receive queue.
                Bytes status(kCommStatusSize, 0);
                put_little_endian(status, 8, line.waiting_for_host(), 4);
                put_little_endian(status, 12, line.waiting_for_device(), 4);
                return status;
            }
            case kGetFlow: return flow_;
            case kGetChars: return chars_;
            case kGetBaudrate: {
                Bytes value(4);
                put_little_endian(value, 0, baud_, 4);
                return value;
            }
            case kGetLineCtl: return Bytes{uint8_t(line_control_), uint8_t(line_control_ >> 8)};
            default: return std::nullopt;
        }
    }

    std::optional<Bytes> write(const ControlRequest& r, const Bytes& data, Line& line) {
        switch (r.request) {
            case kIfcEnable:
                enabled_ = r.value != 0;
                if (!enabled_) escape_ = 0;  // disabling the interface ends event insertion
                line.say(enabled_ ? "UART enabled" : "UART disabled");
                return Bytes{};
            case kSetBaudrate:
                if (data.size() != 4) return std::nullopt;
                baud_ = little_endian(data, 0, 4);
                describe(line);
                return Bytes{};
            case kSetLineCtl:
                line_control_ = r.value;
                describe(line);
                return Bytes{};
            case kSetBreak:
                breaking_ = r.value != 0;
                describe(line);
                return Bytes{};
            case kSetMhs: {
                const bool dtr = (r.value & kWriteDtr) ? (r.value & kDtr) != 0 : line.dtr();
                const bool rts = (r.value & kWriteRts) ? (r.value & kRts) != 0 : line.rts();
                line.set_modem_control(dtr, rts);
                return Bytes{};
            }
            case kSetFlow:
                if (data.size() != kFlowSize) return std::nullopt;
                flow_ = data;
                // With flow control the driver sets DTR (and RTS) here instead of SET_MHS.
                line.set_modem_control((little_endian(flow_, 0, 4) & 0x03) == 0x01,
                                       ((little_endian(flow_, 4, 4) >> 6) & 0x03) != 0x00);
                return Bytes{};
            case kSetChars:
                if (data.size() != kCharsSize) return std::nullopt;
                chars_ = data;
                return Bytes{};
            case kEmbedEvents:
                escape_ = uint8_t(r.value);
                line.say(escape_ ? "event insertion on" : "event insertion off");
                return Bytes{};
            case kPurge: line.purge(r.value & kPurgeTransmit, r.value & kPurgeReceive); return Bytes{};
            default: return std::nullopt;
        }
    }

    void describe(Line& line) const {
        static const char parities[] = {'N', 'O', 'E', 'M', 'S'};
        const unsigned parity = (line_control_ >> 4) & 0x0f;
        const unsigned stop = line_control_ & 0x0f;
        line.configure(LineSettings{baud_, (line_control_ >> 8) & 0x0fu, parity < 5 ? parities[parity] : '?', 2 + stop,
                                    breaking_});
    }

    bool enabled_ = false;
    uint32_t baud_ = 9600;
    uint16_t line_control_ = 0x0800;  // 8N1
    bool breaking_ = false;
    uint8_t escape_ = 0;
    // What the chip holds after reset: DTR and RTS controlled by SET_MHS, no handshake.
    Bytes flow_ = {0x01, 0, 0, 0, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    Bytes chars_ = Bytes(kCharsSize, 0);
};

}  // namespace

std::unique_ptr<Chip> make_cp210x() { return std::make_unique<Cp210x>(); }

}  // namespace chip_model
