// comflash ports: the serial ports of this machine, one line each.
#include <algorithm>
#include <cstdio>
#include <memory>

#include "commands/commands.h"
#include "flash/print_line.h"
#include "ports/ports.h"
#include "ports/port_report.h"

namespace comflash::tool {

namespace {

// Lists the machine's serial ports on stdout, one line each, as aligned text or as JSON. run_ports
// first sorts the ports into shown and hidden, then measures the names and prints, so the whole
// list is collected before the first line appears. Remarks about hidden or absent ports go to
// stderr, which keeps stdout to the ports themselves.
struct PortsOptions {
    bool json = false;
    bool all = false;
};

ExitCode run_ports(const PortsOptions& options) {
    std::vector<ListedPort> shown;
    size_t hidden = 0;
    for (ListedPort& port : list_serial_ports()) {
        // A port with a reason to be hidden is only counted, unless --all is given; with --all the
        // count therefore stays 0.
        if (port.hidden_reason.empty() || options.all) {
            shown.push_back(std::move(port));
        } else {
            ++hidden;
        }
    }
    size_t width = 0;
    // Measured on the printable form over all shown ports before any is written, to line up the
    // columns: with COM3 and COM12 the width is 5.
    for (const ListedPort& port : shown) width = std::max(width, printable(port.port).size());
    for (const ListedPort& port : shown) {
        const std::string line = options.json ? to_json_line(port_json(port)) : port_text_line(port, width);
        std::fputs((line + "\n").c_str(), stdout);
    }
    if (std::fflush(stdout) != 0) return ExitCode::file_error;
    // With --json there are no remarks: an empty list gives no output and exit code 0.
    if (!options.json) {
        // Hidden ports are mentioned first, so with two hidden and none shown the user reads about
        // --all and not that no ports were found.
        if (hidden > 0) {
            const char* what =
                hidden == 1 ? " port with nothing usable behind it is" : " ports with nothing usable behind them are";
            print_line(stderr, "comflash ports: " + std::to_string(hidden) + what +
                                   " not shown; 'comflash ports --all' lists them");
        } else if (shown.empty()) {
            print_line(stderr, "comflash ports: no serial ports found");
        }
    }
    return ExitCode::ok;
}

// The middle of the text follows device_paths_supported(), so the help describes the names and
// variables of the platform it runs on.
std::string ports_footer() {
    std::string text = "\nEach line: the name to give --port, what a USB adapter reports (VID:PID, serial number,\n"
                       "manufacturer, product), the driver";
    text += device_paths_supported()
                ? ", and the stable names in /dev/serial/by-id and /dev/serial/by-path.\n"
                  "A ttyS port with no UART behind it is listed only with --all.\n"
                  "COMFLASH_SYSFS_ROOT and COMFLASH_DEV_ROOT read the ports from another sysfs and /dev.\n"
                : ", and the name Windows gives the port.\n";
    return text + "Exit code 0, or 3 when the list of ports cannot be read.";
}

}  // namespace

void add_ports_command(CLI::App& app, CommandOutcome& outcome) {
    auto options = std::make_shared<PortsOptions>();
    CLI::App* command =
        app.add_subcommand("ports", "List the serial ports, with what USB adapters report about themselves.");
    command->add_flag("--json", options->json, "Print one JSON object per port");
    command->add_flag("--all", options->all, "Also list ports with nothing usable behind them");
    command->footer(ports_footer());
    command->callback([options, &outcome] {
        // Set before run_ports, so that an error thrown from it is already shown in the chosen
        // form.
        outcome.errors = options->json ? ErrorOutput::json_and_text : ErrorOutput::text;
        outcome.exit_code = run_ports(*options);
    });
}

}  // namespace comflash::tool
