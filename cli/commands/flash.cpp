// comflash flash: checks the ports and the image, then downloads on one port
// here or on several through child processes.
#include <memory>

#include "command_error.h"
#include "commands/commands.h"
#include "commands/flash_runs.h"
#include "dashboard/dashboard_board.h"
#include "dashboard/dashboard_server.h"
#include "flash/print_line.h"
#include "os/interrupt_latch.h"
#include "os/process.h"
#include "ports/ports.h"
#include "report/device_report.h"
#include "report/download_id.h"
#include "report/sha256.h"
#include "station/station_run.h"

namespace comflash::tool {

namespace {

// The name that messages use. A numbered port is named by its number, however it was typed: 7 and
// COM7 both become "COM7", which is how same_port_message tells a repeated port from two names of
// one device.
std::string port_name(const PortArgument& port) {
    return port.is_path() ? port.path : "COM" + std::to_string(port.number);
}

// Two spellings of one port, or two names of one device.
std::string same_port_message(const PortArgument& earlier, const std::string& earlier_device, const PortArgument& later,
                              const std::string& later_device) {
    if (port_name(earlier) == port_name(later)) return "port " + port_name(later) + " is given more than once";
    // Shows what the user typed and adds the device in brackets where the two differ, so that the
    // reader sees why two unlike names clash.
    const auto shown = [](const PortArgument& port, const std::string& device) {
        return "'" + port.text + "'" + (device == port.text ? "" : " (" + device + ")");
    };
    return "ports " + shown(earlier, earlier_device) + " and " + shown(later, later_device) +
           " are the same device: give each device once";
}

// The ports given, or COMFLASH_PORT's.
std::vector<std::string> port_texts(const FlashOptions& options) {
    std::vector<std::string> texts = options.ports;
    if (texts.empty()) {
        const std::optional<std::string> from_environment = os::get_environment("COMFLASH_PORT");
        if (!from_environment || from_environment->empty()) {
            throw CommandError(ExitCode::usage, "no port given: use --port PORT or set COMFLASH_PORT");
        }
        texts.push_back(*from_environment);
    }
    if (options.child && texts.size() != 1) throw CommandError(ExitCode::usage, "--child takes exactly one --port");
    return texts;
}

// The options that go together, checked before anything is read; the
// dashboard's address when one is asked for.
ListenAddress check_options(const FlashOptions& options) {
    if (!options.watch.empty() && options.watch != "true" && options.watch != "enter") {
        throw CommandError(ExitCode::usage, "--watch=" + options.watch + ": expected --watch or --watch=enter");
    }
    if (options.child && !options.watch.empty()) throw CommandError(ExitCode::usage, "--child does not watch");
    if (!options.download_id.empty() && !is_download_id(options.download_id)) {
        throw CommandError(ExitCode::usage, "--download-id " + options.download_id + " is not a UUID (version 4)");
    }
    if (options.report_format_given && options.report.empty()) {
        throw CommandError(ExitCode::usage,
                           "--report-format " + options.report_format +
                               " needs --report FILE: name the file the records go to, or leave out --report-format");
    }
    ListenAddress dashboard_address;
    if (!options.dashboard.empty()) {
        if (options.watch.empty()) {
            throw CommandError(ExitCode::usage, "--dashboard shows a station: add --watch (or --watch=enter)");
        }
        std::string error;
        if (!parse_listen_address(options.dashboard, dashboard_address, error)) {
            throw CommandError(ExitCode::usage, "--dashboard " + error);
        }
    }
    return dashboard_address;
}

// Each port parsed, with what the library opens for it (`devices`); two
// that reach the same device are refused.
std::vector<PortArgument> parse_ports(const std::vector<std::string>& texts, std::vector<std::string>& devices) {
    std::vector<PortArgument> ports;
    std::vector<std::string> identities;  // what each reaches: each looked up once, however many ports
    for (const std::string& text : texts) {
        PortArgument port;
        std::string error;
        if (!parse_port(text, device_paths_supported(), port, error)) {
            throw CommandError(ExitCode::usage, error + (device_paths_supported() ? ", nor a device path" : ""), text);
        }
        const std::string device = port.is_path() ? port.path : port_device(port.number);
        const std::string identity = device_identity(device);
        for (size_t i = 0; i < ports.size(); ++i) {
            if (identities[i] == identity) {
                throw CommandError(ExitCode::usage, same_port_message(ports[i], devices[i], port, device), text);
            }
        }
        ports.push_back(port);
        devices.push_back(device);
        identities.push_back(identity);
    }
    return ports;
}

// The image, refused unless the library can download it.
LoadedImage load_downloadable(const FlashOptions& options, const std::string& first_port) {
    LoadedImage image = load_image(options.image_copy.empty() ? options.image : options.image_copy);
    if (image.report.downloadable()) return image;
    std::string message = "'" + options.image + "' cannot be downloaded:";
    if (image.report.not_an_image && !options.verbose) {
        // What its first bytes would say as a header is no help to anyone who gave a raw segment.
        message += std::string(" ") + NOT_AN_IMAGE + " (with -v: what its first bytes read as a header say)";
    } else {
        for (const std::string& problem : image.report.problems) message += " " + problem + ";";
        message.pop_back();
    }
    throw CommandError(ExitCode::invalid_image, message, first_port);
}

// With --report, the report file, opened before any device is touched: a
// station that cannot keep its records does not start.
std::unique_ptr<DeviceReport> open_report(const FlashOptions& options, const LoadedImage& image) {
    if (options.report.empty()) return nullptr;
    const ReportFormat* format = find_report_format(options.report_format);
    if (format == nullptr) {
        throw CommandError(ExitCode::usage, "--report-format " + options.report_format +
                                                " is not a report format: give one of " +
                                                CLI::detail::join(report_format_names(), ", "));
    }
    return std::make_unique<DeviceReport>(options.report, *format, options.image, image);
}

ExitCode run_flash(const FlashOptions& options) {
    const std::vector<std::string> texts = port_texts(options);
    const ListenAddress dashboard_address = check_options(options);
    std::vector<std::string> devices;  // what the library opens for each
    const std::vector<PortArgument> ports = parse_ports(texts, devices);
    const LoadedImage image = load_downloadable(options, texts.front());
    const std::unique_ptr<DeviceReport> report = open_report(options, image);
    if (!options.watch.empty() && !options.dashboard.empty()) {
        InterruptLatch::watch(false);  // before the server's thread, which must not take the signals
        DashboardBoard board(
            {true, os::host_name(), options.image, sha256_hex(image.bytes.data(), image.bytes.size()), {}});
        DashboardServer server(dashboard_address, board);
        print_line(stderr, "comflash: the station's dashboard is at " + server.url() +
                               " (read-only; it ends with the station)");
        return run_station(ports, devices, options, image, report.get(), &board);
    }
    if (!options.watch.empty()) return run_station(ports, devices, options, image, report.get());
    if (ports.size() == 1) return ExitCode(flash_one(ports.front(), image, options, report.get()).exit_code);
    return flash_many(ports, devices, options);
}

}  // namespace

void add_flash_command(CLI::App& app, CommandOutcome& outcome) {
    auto options = std::make_shared<FlashOptions>();
    CLI::App* command = app.add_subcommand("flash", "Write an image into the device on one or more ports.");
    std::string port_help = "The port: a number (7 or COM7)";
    if (device_paths_supported()) port_help += " or a device path";
    port_help += ". Repeat to flash several ports at once. Default: $COMFLASH_PORT";
    command->add_option("-p,--port", options->ports, port_help)
        ->type_name("PORT")
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    // Not "-": with several ports each port's process reads the image itself.
    command->add_option("IMAGE", options->image, "The firmware image file")
        ->required()
        ->type_name("FILE")
        ->check(CLI::Validator(
            [](std::string& value) {
                return value == "-" ? std::string("flash reads the image from a file, not from standard input: "
                                                  "save it to a file first")
                                    : std::string();
            },
            ""));
    command->add_flag("--json", options->json, "Print one JSON object per event on stdout");
    command->add_flag("-q,--quiet", options->quiet, "No progress; only the result line and errors");
    command->add_flag("-v,--verbose", options->verbose,
                      "Print every retry and its reason on stderr; of a file that is not an image, what its "
                      "first bytes read as a header say");
    command
        ->add_option("--report", options->report,
                     "Append a record of every device and download to FILE (JSON lines, or CSV for a FILE named "
                     "*.csv; shared safely by "
                     "several processes), and one as each download starts (result \"started\"). Not the image; "
                     "not a symbolic link that another user made in a sticky folder anyone may write to (/tmp)")
        ->type_name("FILE");
    // The formats' table gives the allowed values; the first is the default.
    const std::vector<std::string> formats = report_format_names();
    options->report_format = formats.front();
    command
        ->add_option("--report-format", options->report_format,
                     "With --report, the report's format: " + CLI::detail::join(formats, ", ") +
                         " (default: " + report_format_default_help() +
                         "); one with a header line writes it on a new file. A FILE that holds records of "
                         "another format is refused")
        ->type_name("FORMAT")
        ->check(CLI::IsMember(formats));
    // Bare --watch leaves "true"; --watch=enter leaves "enter".
    command
        ->add_flag("--watch", options->watch,
                   "A station: on each port flash device after device, each when it appears; with "
                   "--watch=enter when Enter is pressed. Ctrl-C ends it with the totals")
        ->option_text("[=enter]");
    command
        ->add_option("--dashboard", options->dashboard,
                     "With --watch: serve the station's page, its /status and /events at PORT or ADDR:PORT "
                     "(ADDR 127.0.0.1 unless given; PORT 0 picks a free one)")
        ->type_name("PORT");
    command->add_flag("--child", options->child, "")->group("");                    // one port of a several-port run
    command->add_option("--device-number", options->device_number, "")->group("");  // a station's child
    command->add_option("--download-id", options->download_id, "")->group("");      // a station's child
    command->add_flag("--wait-go", options->wait_go, "")->group("");                // started ahead of its device
    command->add_flag("--no-other-openers", options->no_other_openers, "")->group("");  // its parent looked
    command->add_option("--image-copy", options->image_copy, "")->group("");            // the station's loaded image
    command->footer(
        "\nProgress and messages go to stderr, the result to stdout. Ctrl-C or a termination signal stops the "
        "download, waits up to 1.5 s for the library to close the port, says how many segments were programmed "
        "and exits with 130. Several ports are flashed in parallel, one process each.");
    command->callback([options, command, &outcome] {
        outcome.errors = options->child  ? ErrorOutput::json
                         : options->json ? ErrorOutput::json_and_text
                                         : ErrorOutput::text;
        options->report_format_given = command->count("--report-format") > 0;
        // The file's name says its format (line-3.csv) unless it is given.
        if (!options->report_format_given && !options->report.empty()) {
            options->report_format = report_format_for_path(options->report).name;
        }
        outcome.exit_code = run_flash(*options);
    });
}

}  // namespace comflash::tool
