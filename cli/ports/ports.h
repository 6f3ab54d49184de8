// The serial ports of this machine, as the tool looks at them: what a port
// name leads to and whether it opens now, ports that come and go, why one
// would not open, and the list `comflash ports` shows. One implementation
// per OS and concern: port_device_*.cpp, port_watch_*.cpp,
// port_diagnosis_*.cpp, and the list in sysfs_ports.cpp (Linux) and
// ports_win32.cpp; the portable parts in listed_port.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace comflash::tool {

// What a port name leads to

// What the library opens for port `number` here: a device path (Linux: the
// path in COMFLASH_COM<n>, else /dev/ttyS<n-1>) or the Windows device name.
std::string port_device(uint8_t number);

// Whether --port may name a device path (Linux).
bool device_paths_supported();

// What a name from port_device() or --port reaches, for telling whether two
// names reach the same device (POSIX, through any symbolic link: for a
// character device its device number, whichever node names it, for anything
// else its inode; otherwise, or when it cannot be looked up, the name).
std::string device_identity(const std::string& name);

// What a port name leads to once links are followed (POSIX); the name itself
// where it cannot be followed or there is nothing to follow (Windows).
std::string resolved_device(const std::string& device);

// What the port leads to now, as text to compare with a later look: another
// device (a link re-made or re-pointed, another node) gives other text;

// empty when the port is not there. POSIX: the link's and the node's
// identities (the node's st_rdev among them); Windows: the device the COM
// name is mapped to.
std::string port_identity(const std::string& device);

// Whether it can be opened now; `why` says what stops it when not. The port
// is closed again at once and its settings are not changed.
bool port_can_open(const std::string& device, std::string& why);

// Ports that come and go

// Waits for ports to appear or go away without spending CPU on it: on Linux
// inotify on their directories, elsewhere a poll every 250 ms.
class PortWatch {
public:
    virtual ~PortWatch() = default;
    // Returns when something may have changed for one of the ports, or after
    // `timeout`; the caller looks again either way.
    virtual void wait(std::chrono::milliseconds timeout) = 0;
};
std::unique_ptr<PortWatch> watch_ports(const std::vector<std::string>& devices);

// Why a port would not open
//
// The library says only that it could not open the port; the tool then
// makes the same open itself and reads the cause from how that fails.

struct PortOpenFailure {
    // For records and JSON: no-such-port, held-by-another-program,
    // no-permission, not-a-serial-port, or port-open-failed for any other cause.
    std::string kind;
    // What keeps it from being opened, with what to do about it: no such port,
    // another program holds it (naming the processes where /proc shows them),
    // no permission (naming the device's group), ...
    std::string cause;
};

// A process that has a port open.
struct PortOpener {
    long pid = 0;
    std::string name;  // its command name, as the system has it: may hold any byte
};

// For each of `devices`, in their order, the processes other than this one
// that have it open on the host's side of the line: terminal programs,
// ModemManager probing a new port, ..., found in /proc as for a port that is
// held (only those this user may see); one look through /proc serves them
// all. A pseudo-terminal's other end, the device or its emulator, is not one
// of them. Windows: none, since the port's exclusive open keeps them out.
std::vector<std::vector<PortOpener>> other_port_openers(const std::vector<std::string>& devices);

// The same for one device.
inline std::vector<PortOpener> other_port_openers(const std::string& device) {
    return other_port_openers(std::vector<std::string>{device}).front();
}

// For `device` (what the library opens: a device path, or "\\.\COMn" on
// Windows). Leaves the port as it found it.
PortOpenFailure diagnose_port_open(const std::string& device);

inline std::string port_open_failure_cause(const std::string& device) { return diagnose_port_open(device).cause; }

// The ports `comflash ports` lists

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
