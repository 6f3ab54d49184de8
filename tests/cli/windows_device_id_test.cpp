// What the tool reads from Windows device instance IDs: the USB IDs, the
// interface and the serial number, from the forms Windows and vendors' bus
// drivers give them.
#include <gtest/gtest.h>

#include "ports/windows_device_id.h"

namespace comflash::tool {
namespace {

TEST(WindowsDeviceId, UsbIdsInterfaceAndSerialNumber) {
    struct Case {
        const char* id;
        bool usb;
        const char* vid;
        const char* pid;
        const char* interface_number;  // "" for none
        bool is_device;
        const char* serial;  // "" for none
    };
    const Case cases[] = {
        {"USB\\VID_0403&PID_6001\\A10K1234", true, "0403", "6001", "", true, "A10K1234"},
        {"usb\\vid_2e8a&pid_000a\\E6614C311B7E6F35", true, "2e8a", "000a", "", true, "E6614C311B7E6F35"},
        // Windows made up the last part: the device has no serial number.
        {"USB\\VID_2E8A&PID_000A\\5&1A2B3C&0&3", true, "2e8a", "000a", "", true, ""},
        // An interface of a composite device: its last part is never a serial number.
        {"USB\\VID_2E8A&PID_000A&MI_00\\6&2B1C3D4&0&0000", true, "2e8a", "000a", "00", false, ""},
        {"USB\\VID_0403&PID_6010&MI_01\\7&ABC&0&0001", true, "0403", "6010", "01", false, ""},
        // A vendor's bus: IDs joined by '+', the serial number left to the USB device above.
        {"FTDIBUS\\VID_0403+PID_6001+A10K1234A\\0000", true, "0403", "6001", "", false, ""},
        {"ACPI\\PNP0501\\1", false, "", "", "", false, ""},
        {"USB\\ROOT_HUB30\\4&1A2B3C&0&0", false, "", "", "", false, ""},
        // VID_ inside another field, or with the wrong number of digits, is no ID.
        {"USB\\XVID_0403&PID_6001\\A1", false, "", "", "", false, ""},
        {"USB\\VID_403&PID_6001\\A1", false, "", "", "", false, ""},
        {"USB\\VID_04G3&PID_6001\\A1", false, "", "", "", false, ""},
        {"USB", false, "", "", "", false, ""},
    };
    for (const Case& c : cases) {
        const std::optional<UsbInstanceId> parsed = parse_usb_instance_id(c.id);
        ASSERT_EQ(parsed.has_value(), c.usb) << c.id;
        if (!parsed) continue;
        EXPECT_EQ(parsed->vid, c.vid) << c.id;
        EXPECT_EQ(parsed->pid, c.pid) << c.id;
        EXPECT_EQ(parsed->interface_number.value_or(""), c.interface_number) << c.id;
        EXPECT_EQ(parsed->is_device, c.is_device) << c.id;
        EXPECT_EQ(parsed->serial.value_or(""), c.serial) << c.id;
    }
}

}  // namespace
}  // namespace comflash::tool
