// The serial ports of this machine, as `comflash ports` lists them: one
// implementation per OS (sysfs_ports.cpp on Linux, ports_win32.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace comflash::tool {

// What a USB serial adapter says about itself. Absent strings are ones the
// device does not report (or, on Windows, the system does not keep).
struct UsbDetails {
    std::string vid;  // four lower-case hex digits
    std::string pid;
    std::optional<std::string> serial;
    std::optional<std::string> manufacturer;
    std::optional<std::string> product;
    std::optional<std::string> interface_number;  // the USB interface number, two hex digits, for adapters with several
};

struct ListedPort {
    std::string port;                  // the name to give --port: a device path, or COMn on Windows
    std::vector<std::string> by_id;    // stable links to it (Linux /dev/serial/by-id)
    std::vector<std::string> by_path;  // and by the socket it is plugged into (/dev/serial/by-path)
    std::string driver;                // the kernel driver behind it, when known
    std::string description;           // the system's name for it (Windows), or what is not known of it
    std::optional<UsbDetails> usb;
    // How long the USB adapter holds bytes it received before passing them
    // on, where the system shows it (see AdapterLatency).
    std::optional<uint32_t> latency_timer_ms;
    // Why the port is listed only with --all (a platform port with no UART
    // behind it); empty for a port that is always listed.
    std::string hidden_reason;
};

// Every port found, in natural order of their names (ttyS2 before ttyS10).
// Throws CommandError when the system's list of ports cannot be read.
std::vector<ListedPort> list_serial_ports();

// The USB adapter behind the port whose device is `device` (what the library
// opens, links followed), as list_serial_ports() lists it; nullopt for any
// other port, or when it cannot be looked up. Linux looks up that one port
// (it runs before every download's first byte), not all of them.
std::optional<UsbDetails> usb_adapter_of(const std::string& device);

// A USB adapter's latency timer: how long it holds the bytes it received
// before it sends them to the host, unless its buffer fills first. Every
// reply waits that long. ListedPort shows it as the system keeps it (Linux:
// ftdi_sio's latency_timer attribute of the usb-serial port; Windows: the
// LatencyTimer value of the port's device parameters key, the FTDI driver's).
struct AdapterLatency {
    uint32_t ms = 0;
    std::string how_to_set_1_ms;  // what the user does to set it to 1 ms on this system
};

// The latency timer a download on `device` (as usb_adapter_of takes it) will
// wait out at each reply; nullopt when none is known, or when the library's
// own open lowers it (Linux: see sysfs_ports.cpp).
std::optional<AdapterLatency> adapter_latency_of(const std::string& device);

// The latency_timer text of sysfs, or the LatencyTimer value: 0 to 255 ms.
std::optional<uint32_t> parse_latency_timer(const std::string& text);

// Orders names with their digit runs compared as numbers.
bool natural_less(const std::string& a, const std::string& b);

}  // namespace comflash::tool
