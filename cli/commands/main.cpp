// comflash: inspect, pack and flash firmware images; run a device emulator.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

#include "command_error.h"
#include "commands/command_line.h"
#include "commands/commands.h"
#include "exit_codes.h"
#include "flash/flash_event.h"
#include "json_line.h"
#include "os/process.h"
#include "ports/ports.h"
#include "printable_text.h"

#ifndef COMFLASH_VERSION
#define COMFLASH_VERSION "unknown"
#endif

namespace comflash::tool {

namespace {

std::string help_footer() {
    std::string text = "\nEnvironment:\n"
                       "  COMFLASH_PORT     the port for 'flash' when no --port is given\n";
    if (device_paths_supported()) {
        text += "  COMFLASH_COM<n>   the device path the library opens for port n (default /dev/ttyS<n-1>)\n";
    }
    text += "\nExit codes:\n" + exit_code_table();
#ifdef _WIN32
    text += "\ncomflash is free software under the MIT licence: LICENSE.txt, at the top of the zip.\n";
#else
    text += "\ncomflash is free software under the MIT licence: the file LICENSE of the source, or\n"
            "/usr/share/doc/comflash/copyright. Once installed, 'man comflash' shows the manual.\n";
#endif
    return text;
}

// "comflash" and the command given, for messages.
std::string command_name(const CLI::App& app) {
    std::string name = "comflash";
    for (const CLI::App* sub : app.get_subcommands()) name += " " + sub->get_name();
    return name;
}

// What CLI11 left over, in plain words: the unknown options, or else the
// other arguments that nothing took; empty when there are none.
std::string leftover_message(const CLI::App& app, bool options) {
    std::vector<std::string> items;
    for (const std::string& item : app.remaining(true)) {
        const bool option = item.size() > 1 && item[0] == '-';
        if (option == options) items.push_back(option ? item.substr(0, item.find('=')) : "'" + item + "'");
    }
    if (items.empty()) return {};
    std::string text = options ? (items.size() == 1 ? "unknown option" : "unknown options")
                               : (items.size() == 1 ? "unexpected argument" : "unexpected arguments");
    for (size_t i = 0; i < items.size(); ++i) text += (i == 0 ? " " : ", ") + items[i];
    return text;
}

// CLI11's "--report: At Most 1 required but received 2" in plain words: an
// option that takes one value was given more than once.
std::string repeated_option_message(const CLI::ParseError& e) {
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) == nullptr) return {};
    const std::string text = e.what();
    const std::string marker = ": At Most 1 required but received ";
    const size_t at = text.find(marker);
    if (at == std::string::npos || at == 0) return {};
    const std::string name = text.substr(0, at), times = text.substr(at + marker.size());
    return name + " was given " + times + " times; it takes one value: give it once";
}

// The chosen command, or null when none was recognised.
const CLI::App* chosen_command(const CLI::App& app) {
    const std::vector<CLI::App*> chosen = app.get_subcommands();
    return chosen.empty() ? nullptr : chosen.front();
}

// How a failure shows when the command's own callback did not get to say:
// from the command line as typed, since a refused parse may have stopped
// before it read --json.
ErrorOutput error_output_from(const CLI::App* command, const std::vector<std::string>& arguments) {
    if (command == nullptr) return ErrorOutput::text;
    bool json = false, child = false;
    for (size_t i = 1; i < arguments.size() && arguments[i] != "--"; ++i) {
        json = json || (arguments[i] == "--json" && command->get_option_no_throw("--json") != nullptr);
        child = child || (arguments[i] == "--child" && command->get_option_no_throw("--child") != nullptr);
    }
    return child ? ErrorOutput::json : json ? ErrorOutput::json_and_text : ErrorOutput::text;
}

// With --json a failure is one object on stdout, "event" first: flash's
// error event (with the port it concerns), or for the other commands the
// same without a port.
void print_error_object(const CLI::App* command, const CommandError& e) {
    Json object;
    if (command != nullptr && command->get_option_no_throw("--port") != nullptr) {
        object = to_json(FlashEvent(FlashError{e.port(), to_int(e.code()), e.what()}));
    } else {
        object["event"] = "error";
        object["exit_code"] = to_int(e.code());
        object["message"] = e.what();
    }
    std::printf("%s\n", to_json_line(object).c_str());
    std::fflush(stdout);
}

int command_failed(const CLI::App& app, const CommandError& e, ErrorOutput output, bool usage_hint = false) {
    const CLI::App* command = chosen_command(app);
    if (output != ErrorOutput::text) print_error_object(command, e);
    if (output != ErrorOutput::json) {
        const std::string where = command_name(app);
        std::fprintf(stderr, "%s: %s\n", where.c_str(), printable(e.what()).c_str());
        if (usage_hint) std::fprintf(stderr, "Run '%s --help' for usage.\n", where.c_str());
    }
    return to_int(e.code());
}

int usage_error(const CLI::App& app, const CLI::ParseError& e, const CommandLine& command_line) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    const std::vector<std::string>& arguments = command_line.arguments();
    const CLI::App* command = chosen_command(app);
    if (command == nullptr && arguments.size() > 1 && !arguments[1].empty() && arguments[1][0] != '-') {
        std::fprintf(stderr, "comflash: unknown command '%s'\nRun 'comflash --help' for the commands.\n",
                     printable(arguments[1]).c_str());
        return to_int(ExitCode::usage);
    }
    // An unknown option is named first, whatever CLI11 stopped at: its value
    // often shows up as an unexpected argument, and a missing one as missing.
    std::string message = leftover_message(app, true);
    if (message.empty() && dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) message = leftover_message(app, false);
    if (message.empty()) message = repeated_option_message(e);
    if (message.empty()) message = e.what();
    return command_failed(app, CommandError(ExitCode::usage, message), error_output_from(command, arguments), true);
}

int run(CommandLine& command_line) {
    CLI::App app{"comflash: write a firmware image into a device on a serial port.", "comflash"};
    app.footer(help_footer());
    app.set_version_flag("--version", "comflash " COMFLASH_VERSION);
    app.require_subcommand(1);
    // Options are spelled -x and --name everywhere: a leading '/' starts a path, not an option.
    app.allow_windows_style_options(false);

    CommandOutcome outcome;
    add_info_command(app, outcome);
    add_pack_command(app, outcome, command_line);
    add_flash_command(app, outcome);
    add_ports_command(app, outcome);
    add_report_command(app, outcome);
    add_emulate_command(app, outcome);
    // Runs before the chosen command: it has its own copy of any secret by then.
    app.parse_complete_callback([&command_line] { command_line.wipe_secrets(); });

    try {
        app.parse(command_line.count(), command_line.pointers());
    } catch (const CLI::ParseError& e) {
        command_line.wipe_secrets();
        return usage_error(app, e, command_line);
    } catch (const CommandError& e) {
        return command_failed(app, e, outcome.errors);
    } catch (const std::exception& e) {
        // A fault of the tool itself is an outcome too, in JSON with --json.
        return command_failed(app, CommandError(ExitCode::internal_error, std::string("internal error: ") + e.what()),
                              outcome.errors);
    }
    return to_int(outcome.exit_code);
}

int run_guarded(CommandLine& command_line) {
    try {
        return run(command_line);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "comflash: internal error: %s\n", printable(e.what()).c_str());
        return to_int(ExitCode::internal_error);
    }
}

}  // namespace

int run_command_line(const std::vector<std::string>& arguments) {
    std::vector<std::string> all = {"comflash"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    CommandLine command_line(std::move(all));
    return run_guarded(command_line);
}

}  // namespace comflash::tool

int main(int argc, char** argv) {
    comflash::tool::os::fail_writes_past_size_limit();
    comflash::tool::CommandLine command_line(argc, argv);
    return comflash::tool::run_guarded(command_line);
}
