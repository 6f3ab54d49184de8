// comflash flash: checks the ports and the image, then downloads on one port
// here or on several through child processes.
#include <cstdio>

#include "commands.h"
#include "flash.h"
#include "flash_events.h"
#include "os.h"

namespace comflash::tool {

namespace {

// Before any download: a message on stderr, or an error event for a parent
// that reads our JSON.
int refuse(const FlashOptions& options, const std::string& port, ExitCode code, const std::string& message) {
    if (options.child) {
        // The parent reads one event per line; the flush hands it over at once, as a piped stdout
        // is normally buffered.
        std::printf("%s\n", error_event(port, code, message).c_str());
        std::fflush(stdout);
    } else {
        std::fprintf(stderr, "comflash flash: %s\n", message.c_str());
    }
    return to_int(code);
}

// Number 7 gives "COM7", however it was typed; a path stands as it is. same_port_message()
// compares these names to tell a repeated port from two names of one device.
std::string port_name(const PortArgument& port) {
    return port.is_path() ? port.path : "COM" + std::to_string(port.number);
}

// Two spellings of one port, or two names of one device.
std::string same_port_message(const PortArgument& earlier, const std::string& earlier_device,
                              const PortArgument& later, const std::string& later_device) {
    if (port_name(earlier) == port_name(later)) return "port " + port_name(later) + " is given more than once";
    const auto shown = [](const PortArgument& port, const std::string& device) {
        return "'" + port.text + "'" + (device == port.text ? "" : " (" + device + ")");
    };
    return "ports " + shown(earlier, earlier_device) + " and " + shown(later, later_device) +
           " are the same device: give each device once";
}

}  // namespace

// Checks the ports first, then the image, and starts a download only when everything has passed,
// so a bad last port stops the run before the first is touched.
int run_flash(const FlashOptions& options) {
    std::vector<std::string> texts = options.ports;
    if (texts.empty()) {
        // Read only when no port was given as an option; a variable that is set but empty counts
        // as not set.
        const std::optional<std::string> from_environment = os::get_environment("COMFLASH_PORT");
        if (!from_environment || from_environment->empty()) {
            return refuse(options, "", ExitCode::usage, "no port given: use --port PORT or set COMFLASH_PORT");
        }
        texts.push_back(*from_environment);
    }
    // Counted after the environment had its turn, so a child without --port may still take its one
    // port from COMFLASH_PORT.
    if (options.child && texts.size() != 1) {
        return refuse(options, "", ExitCode::usage, "--child takes exactly one --port");
    }

    std::vector<PortArgument> ports;
    std::vector<std::string> devices;  // what the library opens for each
    for (const std::string& text : texts) {
        PortArgument port;
        std::string error;
        if (!parse_port(text, os::device_paths_supported(), port, error)) {
            return refuse(options, text, ExitCode::usage,
                          error + (os::device_paths_supported() ? ", nor a device path" : ""));
        }
        const std::string device = port.is_path() ? port.path : os::port_device(port.number);
        // Compares the new device with each one accepted so far; ports and devices grow together,
        // so index i means the same port in both. Without this, flash_many() could start two
        // children on one device.
        for (size_t i = 0; i < ports.size(); ++i) {
            if (os::same_device(devices[i], device)) {
                return refuse(options, text, ExitCode::usage, same_port_message(ports[i], devices[i], port, device));
            }
        }
        ports.push_back(port);
        devices.push_back(device);
    }

    LoadedImage image;
    const ExitCode loaded = load_image(options.image, image);
    if (loaded != ExitCode::ok) return to_int(loaded);
    if (!image.report.downloadable()) {
        std::string message = "'" + options.image + "' cannot be downloaded:";
        for (const std::string& problem : image.report.problems) message += " " + problem + ";";
        // Drops the semicolon after the last problem: problems "a" and "b" read "cannot be
        // downloaded: a; b".
        message.pop_back();
        // The image concerns every port, but the event has room for one, so it names the first.
        return refuse(options, texts.front(), ExitCode::invalid_image, message);
    }

    if (ports.size() == 1) return flash_one(ports.front(), image, options);
    return flash_many(ports, image, options);
}

}  // namespace comflash::tool
