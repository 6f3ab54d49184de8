// Windows: the COM ports from SetupAPI and from the registry.
//
// SetupAPI lists the present devices that offer the COM port interface, with
// their friendly names, their driver and the device nodes above them, where
// a USB adapter's IDs are. The registry's SERIALCOMM map names every port a
// driver has made, also ports of no Plug and Play device; those are listed
// by name only. USB manufacturer strings are not kept by Windows, so a port
// here never has one; the product is the one the device reports to its bus.
// The FTDI driver keeps an adapter's latency timer (LatencyTimer) beside its
// PortName in the device's parameters key.
// First: the GUIDs and property keys of the headers below are defined here
// (GUID_DEVINTERFACE_COMPORT comes with windows.h's winioctl.h).
#include <initguid.h>
#include <windows.h>
#include <devpkey.h>
#include <setupapi.h>
#include <cfgmgr32.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "command_error.h"
#include "os/win32_text.h"
#include "port_argument.h"
#include "ports/ports.h"
#include "ports/windows_device_id.h"

namespace comflash::tool {

namespace {

using os::narrow;

// Device nodes above a port worth looking at: its interface, the USB device,
// then hubs and controllers, which end the walk.
constexpr int MAX_NODES_UP = 8;

// A string property of a device (the first string of a list), or nullopt.
std::optional<std::string> device_property(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property) {
    DWORD type = 0;
    DWORD size = 0;
    SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type, nullptr, 0, &size);
    if (size == 0) return std::nullopt;
    std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 2, L'\0');
    if (!SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type, reinterpret_cast<BYTE*>(buffer.data()), size,
                                           nullptr) ||
        (type != REG_SZ && type != REG_MULTI_SZ)) {
        return std::nullopt;
    }
    return narrow(buffer.data());
}

// What a port's device parameters key holds: the port's name ("COM7") and,
// from the FTDI driver, the adapter's latency timer in milliseconds.
struct DeviceParameters {
    std::optional<std::string> port_name;
    std::optional<uint32_t> latency_timer_ms;
};

DeviceParameters read_device_parameters(HKEY key) {
    DeviceParameters found;
    wchar_t name[256] = {};
    DWORD size = sizeof name - sizeof(wchar_t);
    DWORD type = 0;
    if (RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(name), &size) == ERROR_SUCCESS &&
        type == REG_SZ) {
        found.port_name = narrow(name);
    }
    DWORD latency = 0;
    size = sizeof latency;
    if (RegQueryValueExW(key, L"LatencyTimer", nullptr, &type, reinterpret_cast<BYTE*>(&latency), &size) ==
            ERROR_SUCCESS &&
        type == REG_DWORD && latency <= 255) {
        found.latency_timer_ms = latency;
    }
    return found;
}

// The device parameters key of a Plug and Play port device.
DeviceParameters device_parameters(HDEVINFO set, SP_DEVINFO_DATA& device) {
    const HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE) return {};
    const DeviceParameters found = read_device_parameters(key);
    RegCloseKey(key);
    return found;
}

// The names of a registry key's subkeys.
std::vector<std::wstring> subkeys(HKEY key) {
    std::vector<std::wstring> names;
    for (DWORD index = 0;; ++index) {
        wchar_t name[256] = {};
        DWORD length = DWORD(std::size(name) - 1);
        const LSTATUS status = RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS) break;
        if (status == ERROR_SUCCESS) names.emplace_back(name);
    }
    return names;
}

// The latency timers of the FTDI driver's ports by port name, from its
// devices' keys in the registry (Enum\FTDIBUS\<device ID>\<instance>\Device
// Parameters, which hold PortName and LatencyTimer). This finds the value
// for a port that SetupAPI does not list as a device, as under Wine, whose
// ports come from SERIALCOMM alone.
std::map<std::string, uint32_t> ftdi_latency_timers() {
    std::map<std::string, uint32_t> timers;
    HKEY bus = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS", 0, KEY_READ, &bus) !=
        ERROR_SUCCESS) {
        return timers;  // no FTDI adapter was ever installed
    }
    for (const std::wstring& device : subkeys(bus)) {
        HKEY device_key = nullptr;
        if (RegOpenKeyExW(bus, device.c_str(), 0, KEY_READ, &device_key) != ERROR_SUCCESS) continue;
        for (const std::wstring& instance : subkeys(device_key)) {
            HKEY parameters = nullptr;
            const std::wstring path = instance + L"\\Device Parameters";
            if (RegOpenKeyExW(device_key, path.c_str(), 0, KEY_READ, &parameters) != ERROR_SUCCESS) continue;
            const DeviceParameters found = read_device_parameters(parameters);
            RegCloseKey(parameters);
            if (found.port_name && found.latency_timer_ms) timers.emplace(*found.port_name, *found.latency_timer_ms);
        }
        RegCloseKey(device_key);
    }
    RegCloseKey(bus);
    return timers;
}

std::optional<std::string> node_id(DEVINST node) {
    wchar_t id[MAX_DEVICE_ID_LEN + 1] = {};
    if (CM_Get_Device_IDW(node, id, MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS) return std::nullopt;
    return narrow(id);
}

// The product string a USB device reported to its bus.
std::optional<std::string> bus_reported_name(DEVINST node) {
    DEVPROPTYPE type = 0;
    ULONG size = 0;
    CM_Get_DevNode_PropertyW(node, &DEVPKEY_Device_BusReportedDeviceDesc, &type, nullptr, &size, 0);
    if (size == 0) return std::nullopt;
    std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 2, L'\0');
    if (CM_Get_DevNode_PropertyW(node, &DEVPKEY_Device_BusReportedDeviceDesc, &type,
                                 reinterpret_cast<BYTE*>(buffer.data()), &size, 0) != CR_SUCCESS ||
        type != DEVPROP_TYPE_STRING) {
        return std::nullopt;
    }
    return narrow(buffer.data());
}

// The USB adapter of a port: its IDs from the port's node or the first nodes
// above it that carry them, the serial number and product from the USB
// device itself.
std::optional<UsbDetails> usb_details(DEVINST node) {
    std::optional<UsbDetails> usb;
    for (int depth = 0; depth < MAX_NODES_UP; ++depth) {
        const std::optional<std::string> id = node_id(node);
        const std::optional<UsbInstanceId> parsed = id ? parse_usb_instance_id(*id) : std::nullopt;
        if (!parsed) {
            if (usb) break;  // above the adapter
        } else {
            if (!usb) {
                usb = UsbDetails{};
                usb->vid = parsed->vid;
                usb->pid = parsed->pid;
            }
            if (!usb->interface_number) usb->interface_number = parsed->interface_number;
            if (parsed->is_device) {
                usb->serial = parsed->serial;
                usb->product = bus_reported_name(node);
                break;
            }
        }
        DEVINST parent = 0;
        if (CM_Get_Parent(&parent, node, 0) != CR_SUCCESS) break;
        node = parent;
    }
    return usb;
}

void add_plug_and_play_ports(std::map<std::string, ListedPort>& ports) {
    const HDEVINFO set =
        SetupDiGetClassDevsW(&GUID_DEVINTERFACE_COMPORT, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) {
        throw CommandError(ExitCode::file_error, "cannot read the list of COM port devices (SetupAPI error " +
                                                     std::to_string(GetLastError()) + ")");
    }
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD index = 0; SetupDiEnumDeviceInfo(set, index, &device); ++index) {
        const DeviceParameters parameters = device_parameters(set, device);
        if (!parameters.port_name) continue;
        ListedPort port;
        port.port = *parameters.port_name;
        port.latency_timer_ms = parameters.latency_timer_ms;
        port.description = device_property(set, device, SPDRP_FRIENDLYNAME)
                               .value_or(device_property(set, device, SPDRP_DEVICEDESC).value_or(""));
        port.driver = device_property(set, device, SPDRP_SERVICE).value_or("");
        port.usb = usb_details(device.DevInst);
        ports[port.port] = std::move(port);
    }
    SetupDiDestroyDeviceInfoList(set);
}

// Ports in HKLM\HARDWARE\DEVICEMAP\SERIALCOMM that SetupAPI did not list:
// the value's name is the kernel's device ("\Device\Serial0"), its data the
// port's name.
void add_registered_ports(std::map<std::string, ListedPort>& ports) {
    HKEY key = nullptr;
    const LSTATUS opened = RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key);
    if (opened == ERROR_FILE_NOT_FOUND) return;  // no driver has made a port
    if (opened != ERROR_SUCCESS) {
        throw CommandError(ExitCode::file_error,
                           "cannot read the registry's list of serial ports (HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM): "
                           "error " +
                               std::to_string(opened));
    }
    for (DWORD index = 0;; ++index) {
        wchar_t device[256] = {};
        DWORD device_length = DWORD(std::size(device) - 1);
        wchar_t name[256] = {};
        DWORD name_size = sizeof name - sizeof(wchar_t);
        DWORD type = 0;
        const LSTATUS status = RegEnumValueW(key, index, device, &device_length, nullptr, &type,
                                             reinterpret_cast<BYTE*>(name), &name_size);
        if (status == ERROR_NO_MORE_ITEMS) break;
        if (status != ERROR_SUCCESS || type != REG_SZ || name[0] == L'\0') continue;
        ListedPort& port = ports[narrow(name)];
        if (!port.port.empty()) continue;  // SetupAPI knows more of it
        port.port = narrow(name);
        port.description = narrow(device);
    }
    RegCloseKey(key);
}

}  // namespace

std::vector<ListedPort> list_serial_ports() {
    std::map<std::string, ListedPort> found;
    add_plug_and_play_ports(found);
    add_registered_ports(found);
    for (const auto& [name, ms] : ftdi_latency_timers()) {
        const auto port = found.find(name);
        if (port != found.end() && !port->second.latency_timer_ms) port->second.latency_timer_ms = ms;
    }
    std::vector<ListedPort> ports;
    for (auto& [name, port] : found) {
        PortArgument argument;
        std::string error;
        if (!parse_port(port.port, false, argument, error)) {
            port.hidden_reason = "comflash opens COM1 to COM255 only";
        }
        ports.push_back(std::move(port));
    }
    std::sort(ports.begin(), ports.end(),
              [](const ListedPort& a, const ListedPort& b) { return natural_less(a.port, b.port); });
    return ports;
}

namespace {

// The listed port whose device is `device`; nullopt when it is not listed or
// the list cannot be read.
std::optional<ListedPort> listed_port_of(const std::string& device) {
    try {
        for (ListedPort& port : list_serial_ports()) {
            // The list names COMn where the library opens \\.\COMn.
            if (port.port == device || "\\\\.\\" + port.port == device) return std::move(port);
        }
    } catch (const CommandError&) {
    }
    return std::nullopt;
}

}  // namespace

std::optional<UsbDetails> usb_adapter_of(const std::string& device) {
    const std::optional<ListedPort> port = listed_port_of(device);
    return port ? port->usb : std::nullopt;
}

std::optional<AdapterLatency> adapter_latency_of(const std::string& device) {
    const std::optional<ListedPort> port = listed_port_of(device);
    if (!port || !port->latency_timer_ms) return std::nullopt;
    // The COM API has no call for it: only the driver's own settings page changes it.
    return AdapterLatency{*port->latency_timer_ms, "Device Manager > Ports (COM & LPT) > the port (" + port->port +
                                                       ") > Properties > Port Settings > Advanced > Latency Timer "
                                                       "(msec), then open the port anew"};
}

}  // namespace comflash::tool
