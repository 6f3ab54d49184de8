// A listed port as a line of text or a JSON object, and the latency warning.
#include "ports/port_report.h"

#include <cstdio>
#include <vector>

namespace comflash::tool {

namespace {

// The separator goes in only once there is text before it, so empty parts at the front leave no
// stray comma.
std::string joined(const std::vector<std::string>& parts, const char* separator) {
    std::string text;
    for (const std::string& part : parts) {
        if (!text.empty()) text += separator;
        text += printable(part);
    }
    return text;
}

}  // namespace

std::string port_text_line(const ListedPort& port, size_t name_width) {
    std::vector<std::string> details;
    if (!port.description.empty()) details.push_back(port.description);
    if (port.usb) {
        const UsbDetails& usb = *port.usb;
        details.push_back("USB " + usb.vid + ":" + usb.pid);
        details.push_back(usb.serial ? "serial " + *usb.serial : "no serial number");
        if (usb.manufacturer) details.push_back(*usb.manufacturer);
        if (usb.product) details.push_back(*usb.product);
        if (usb.interface_number) details.push_back("interface " + *usb.interface_number);
    }
    if (!port.driver.empty()) details.push_back("driver " + port.driver);
    if (port.latency_timer_ms) details.push_back("latency timer " + std::to_string(*port.latency_timer_ms) + " ms");

    std::string line = printable(port.port);
    if (line.size() < name_width) line.append(name_width - line.size(), ' ');
    line += "  " + joined(details, ", ");
    if (!port.by_id.empty()) line += "; by-id " + joined(port.by_id, ", ");
    if (!port.by_path.empty()) line += "; by-path " + joined(port.by_path, ", ");
    if (!port.hidden_reason.empty()) line += "; listed only with --all: " + printable(port.hidden_reason);
    return line;
}

Json port_json(const ListedPort& port) {
    const std::optional<UsbDetails>& usb = port.usb;
    Json o;
    o["event"] = "port";
    o["port"] = port.port;
    o["by_id"] = port.by_id;
    o["by_path"] = port.by_path;
    o["description"] = or_null(port.description);
    o["driver"] = or_null(port.driver);
    o["vid"] = usb ? Json(usb->vid) : Json(nullptr);
    o["pid"] = usb ? Json(usb->pid) : Json(nullptr);
    o["serial"] = usb ? or_null(usb->serial) : Json(nullptr);
    o["manufacturer"] = usb ? or_null(usb->manufacturer) : Json(nullptr);
    o["product"] = usb ? or_null(usb->product) : Json(nullptr);
    o["interface"] = usb ? or_null(usb->interface_number) : Json(nullptr);
    o["latency_timer_ms"] = port.latency_timer_ms ? Json(*port.latency_timer_ms) : Json(nullptr);
    o["hidden"] = !port.hidden_reason.empty();
    o["hidden_reason"] = or_null(port.hidden_reason);
    return o;
}

std::string latency_timer_warning(const std::string& where, const std::optional<AdapterLatency>& latency) {
    if (!latency || latency->ms <= LATENCY_TIMER_WARN_ABOVE_MS) return {};
    // Measured with the emulator holding each reply back 16 ms: 21.22 s -> 23.45 s for 200 KiB.
    return where + ": its USB adapter holds every reply back for up to " + std::to_string(latency->ms) +
           " ms (its latency timer), which the download waits out at each request (at the usual 16 ms a 200 KiB "
           "download takes about 10 % longer); to set it to 1 ms: " +
           latency->how_to_set_1_ms;
}

}  // namespace comflash::tool
