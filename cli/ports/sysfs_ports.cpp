// Linux: the serial ports from sysfs, their stable names from /dev/serial.
//
// Every tty with a device behind it appears in /sys/class/tty; its `device`
// link leads into the device tree, where a USB adapter's usb_device (the
// first directory above it with idVendor and idProduct) holds what the
// adapter says about itself. Terminals with no device (consoles, virtual
// terminals, pseudo-terminals) are not serial ports and are left out. The
// serial core gives each of its ports a `type` attribute: 0 means no UART
// was found, as for the ttyS ports the 8250 driver registers whether or not
// a chip is there.
//
// sysfs is read by hand rather than through libudev so that both roots can
// be moved (COMFLASH_SYSFS_ROOT, COMFLASH_DEV_ROOT): tests run on a small
// tree of their own.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <filesystem>
#include <map>

#include "command_error.h"
#include "os/process.h"
#include "os/system_text.h"
#include "ports/ports.h"

namespace comflash::tool {

namespace {

namespace fs = std::filesystem;

// sysfs attributes are at most a page.
constexpr size_t MAX_ATTRIBUTE = 4096;

// Only a regular file is read, and its open never waits: a FIFO or a device
// put in the tree (COMFLASH_SYSFS_ROOT names any folder) would hang the list.
std::optional<std::string> read_attribute(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    std::string text(MAX_ATTRIBUTE, '\0');
    size_t length = 0;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        ssize_t n;
        while (length < text.size() &&
               ((n = ::read(fd, text.data() + length, text.size() - length)) > 0 || (n < 0 && errno == EINTR))) {
            length += n > 0 ? size_t(n) : 0;
        }
    } else {
        ::close(fd);
        return std::nullopt;
    }
    ::close(fd);
    text.resize(length);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// The name of the device node, from the tty's uevent (DEVNAME=...).
std::string device_name(const fs::path& tty) {
    const std::optional<std::string> uevent = read_attribute(tty / "uevent");
    if (uevent) {
        if (std::optional<std::string> name = os::uevent_device_name(*uevent)) return *name;
    }
    return tty.filename().string();
}

// The basename of a link in a device's directory ("driver", "subsystem").
std::string link_name(const fs::path& device, const char* link) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(device / link, ec);
    return ec ? std::string() : target.filename().string();
}

bool is_inside(const fs::path& path, const fs::path& root) {
    const std::string p = path.string();
    const std::string r = root.string();
    return p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/';
}

// The driver of the hardware behind a port. Newer kernels put the serial
// core's own port and controller devices (bus serial-base) between a UART's
// tty and the device of its driver; those are passed over.
std::string driver_name(const fs::path& device, const fs::path& sysfs_root) {
    fs::path dir = device;
    while (link_name(dir, "subsystem") == "serial-base" && is_inside(dir.parent_path(), sysfs_root)) {
        dir = dir.parent_path();
    }
    return link_name(dir, "driver");
}

// The USB adapter above `device`, if there is one; the walk stops at the
// first usb_device, so a hub above it is never taken for the adapter.
std::optional<UsbDetails> find_usb_device(const fs::path& device, const fs::path& sysfs_root) {
    std::optional<std::string> interface_number;
    for (fs::path dir = device; is_inside(dir, sysfs_root); dir = dir.parent_path()) {
        if (!interface_number) interface_number = read_attribute(dir / "bInterfaceNumber");
        const std::optional<std::string> vid = read_attribute(dir / "idVendor");
        const std::optional<std::string> pid = read_attribute(dir / "idProduct");
        if (vid && pid) {
            UsbDetails usb;
            usb.vid = *vid;
            usb.pid = *pid;
            usb.serial = read_attribute(dir / "serial");
            usb.manufacturer = read_attribute(dir / "manufacturer");
            usb.product = read_attribute(dir / "product");
            usb.interface_number = interface_number;
            return usb;
        }
    }
    return std::nullopt;
}

// ftdi_sio's latency timer, an attribute of its usb-serial port device (the tty's `device`).
std::optional<uint32_t> latency_timer(const fs::path& device) {
    const std::optional<std::string> text = read_attribute(device / "latency_timer");
    return text ? parse_latency_timer(*text) : std::nullopt;
}

// "/dev/" and "/dev" alike, "/" as "", so that root + "/" + name is one clean path.
std::string without_trailing_slashes(std::string path) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    return path;
}

// Every port sysfs lists, keyed by the canonical path of its device node
// (the port name itself when the node is missing).
std::map<std::string, ListedPort> ports_in_sysfs(const fs::path& sysfs_root, const std::string& dev_root) {
    const fs::path class_dir = sysfs_root / "class" / "tty";
    std::error_code ec;
    fs::directory_iterator entries(class_dir, ec);
    if (ec) {
        throw CommandError(ExitCode::file_error, "cannot read the serial ports from '" + class_dir.string() +
                                                     "': " + ec.message() + " (is sysfs mounted there?)");
    }
    std::map<std::string, ListedPort> ports;
    for (; entries != fs::directory_iterator(); entries.increment(ec)) {
        const fs::path tty = entries->path();
        const fs::path device = fs::canonical(tty / "device", ec);
        if (ec) continue;  // no device behind it: not a serial port
        ListedPort port;
        port.port = dev_root + "/" + device_name(tty);
        port.driver = driver_name(device, sysfs_root);
        port.usb = find_usb_device(device, sysfs_root);
        port.latency_timer_ms = latency_timer(device);
        const std::optional<std::string> uart_type = read_attribute(tty / "type");
        struct stat node {};
        if (uart_type && *uart_type == "0") {
            port.hidden_reason = "no UART found at this port";
        } else if (::lstat(port.port.c_str(), &node) != 0) {
            port.hidden_reason = "no device node " + port.port;
        }
        const fs::path node_path = fs::canonical(port.port, ec);
        ports.emplace(ec ? port.port : node_path.string(), std::move(port));
    }
    return ports;
}

bool is_character_device(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISCHR(info.st_mode);
}

// Adds the links in DEV/serial/<kind> to the `links` of the ports they
// reach. A link to a character device that sysfs does not list (a
// pseudo-terminal given a stable name) makes a port of its own; a dangling
// link, or one to anything else, is left out.
void add_stable_links(std::map<std::string, ListedPort>& ports, const std::string& dev_root, const char* kind,
                      std::vector<std::string> ListedPort::*links) {
    const std::string dir = dev_root + "/serial/" + kind;
    std::error_code ec;
    fs::directory_iterator entries(dir, ec);
    if (ec) return;  // no adapter plugged in since boot: udev has made no such folder
    for (; entries != fs::directory_iterator(); entries.increment(ec)) {
        const std::string link = dir + "/" + entries->path().filename().string();
        const fs::path target = fs::canonical(link, ec);
        if (ec) continue;
        auto found = ports.find(target.string());
        if (found == ports.end()) {
            if (!is_character_device(target)) continue;
            ListedPort port;
            port.port = target.string();
            port.description = "not in sysfs: nothing known of its device";
            found = ports.emplace(target.string(), std::move(port)).first;
        }
        (found->second.*links).push_back(link);
    }
}

// A root moved by an environment variable; an empty value moves nothing.
std::string root_from_environment(const char* name, const char* usual) {
    const std::optional<std::string> value = os::get_environment(name);
    return value && !value->empty() ? *value : usual;
}

// Where sysfs and the device nodes are (the tests give trees of their own).
std::string sysfs_root() { return root_from_environment("COMFLASH_SYSFS_ROOT", "/sys"); }
std::string dev_root() { return root_from_environment("COMFLASH_DEV_ROOT", "/dev"); }

}  // namespace

std::vector<ListedPort> list_serial_ports() {
    const std::string sysfs = sysfs_root();
    const std::string dev = without_trailing_slashes(dev_root());
    std::error_code ec;
    fs::path canonical_sysfs = fs::canonical(sysfs, ec);
    if (ec) canonical_sysfs = sysfs;  // ports_in_sysfs reports it
    std::map<std::string, ListedPort> found = ports_in_sysfs(canonical_sysfs, dev);
    add_stable_links(found, dev, "by-id", &ListedPort::by_id);
    add_stable_links(found, dev, "by-path", &ListedPort::by_path);
    std::vector<ListedPort> ports;
    for (auto& [key, port] : found) {
        std::sort(port.by_id.begin(), port.by_id.end());
        std::sort(port.by_path.begin(), port.by_path.end());
        ports.push_back(std::move(port));
    }
    std::sort(ports.begin(), ports.end(),
              [](const ListedPort& a, const ListedPort& b) { return natural_less(a.port, b.port); });
    return ports;
}

std::optional<UsbDetails> usb_adapter_of(const std::string& device) {
    // A node is named after its tty (devtmpfs gives every node the kernel's
    // name, which class/tty lists): /dev/ttyUSB0 is class/tty/ttyUSB0. A
    // node with no tty of its name (a pseudo-terminal) has no adapter.
    std::error_code ec;
    const fs::path sysfs = fs::canonical(sysfs_root(), ec);
    if (ec) return std::nullopt;
    const fs::path node = fs::canonical(device, ec);
    if (ec) return std::nullopt;
    const fs::path dev = fs::canonical(dev_root(), ec);
    if (ec) return std::nullopt;
    const fs::path name = node.lexically_relative(dev);
    if (name.empty() || *name.begin() == "..") return std::nullopt;
    const fs::path tty = sysfs / "class" / "tty" / name;
    const fs::path hardware = fs::canonical(tty / "device", ec);
    if (ec || device_name(tty) != name.string()) return std::nullopt;
    return find_usb_device(hardware, sysfs);
}

std::optional<AdapterLatency> adapter_latency_of(const std::string&) {
    // The library asks every port for low latency (ASYNC_LOW_LATENCY) as it
    // opens it, and ftdi_sio, the one driver with a latency_timer, then sets
    // its chip to 1 ms until the port is closed, whatever the attribute says:
    // a download never waits out the attribute's timer.
    return std::nullopt;
}

}  // namespace comflash::tool
