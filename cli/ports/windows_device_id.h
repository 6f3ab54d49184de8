// What a Windows device instance ID says about a USB device, e.g.
//   USB\VID_0403&PID_6001\A10K1234              a device with serial number A10K1234
//   USB\VID_2E8A&PID_000A&MI_00\6&2b1c3d4&0&0000 interface 00 of a composite device
//   USB\VID_2E8A&PID_000A\5&1a2b3c&0&3           a device without a serial number
//   FTDIBUS\VID_0403+PID_6001+A10K1234A\0000     a port of a vendor's own bus driver
// Windows makes the last part from the device's serial number when it has
// one; otherwise it makes one up, always with an '&' in it.
// Plain string work, kept apart from SetupAPI so that it is tested everywhere.
#pragma once

#include <optional>
#include <string>

namespace comflash::tool {

struct UsbInstanceId {
    std::string vid;  // four lower-case hex digits
    std::string pid;
    std::optional<std::string> interface_number;  // two lower-case hex digits, from MI_xx
    bool is_device = false;                       // the USB device itself (USB\, no MI_), not an interface or a child
    std::optional<std::string> serial;            // only for the device itself
};

// nullopt for an ID without VID_xxxx and PID_xxxx in its second part.
std::optional<UsbInstanceId> parse_usb_instance_id(const std::string& id);

}  // namespace comflash::tool
