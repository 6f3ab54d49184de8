// comflash: inspect, pack and flash firmware images; run a device emulator.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

#include "command_error.h"
#include "command_line.h"
#include "commands/commands.h"
#include "exit_codes.h"
#include "flash/flash_event.h"
#include "platform/os.h"

#ifndef COMFLASH_VERSION
#define COMFLASH_VERSION "unknown"
#endif

namespace comflash::tool {

namespace {

std::string help_footer() {
    std::string text =
        "\nEnvironment:\n"
        "  COMFLASH_PORT     the port for 'flash' when no --port is given\n";
    if (os::device_paths_supported()) {
        text += "  COMFLASH_COM<n>   the device path the library opens for port n (default /dev/ttyS<n-1>)\n";
    }
    text += "\nExit codes:\n" + exit_code_table();
    return text;
}

// "comflash" and the command given, for messages.
std::string command_name(const CLI::App& app) {
    // Until a subcommand has been matched the name stays "comflash"; afterwards it reads, for
    // example, "comflash flash".
    std::string name = "comflash";
    for (const CLI::App* sub : app.get_subcommands()) name += " " + sub->get_name();
    return name;
}

int usage_error(const CLI::App& app, const CLI::ParseError& e, const CommandLine& command_line) {
    // CLI11 reports help and version requests as parse errors with exit code 0, and app.exit
    // prints the requested text.
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    const std::vector<std::string>& arguments = command_line.arguments();
    // With no subcommand matched, a first argument that does not look like an option is taken for
    // a mistyped command. "comflash flsh" gets this message, while "comflash --flsh" falls through
    // to CLI11's own.
    if (app.get_subcommands().empty() && arguments.size() > 1 && !arguments[1].empty() && arguments[1][0] != '-') {
        std::fprintf(stderr, "comflash: unknown command '%s'\nRun 'comflash --help' for the commands.\n",
                     arguments[1].c_str());
        return to_int(ExitCode::usage);
    }
    const std::string where = command_name(app);
    std::fprintf(stderr, "%s: %s\nRun '%s --help' for usage.\n", where.c_str(), e.what(), where.c_str());
    return to_int(ExitCode::usage);
}

// Reports a failed command where its output mode expects it: text mode writes to stderr alone,
// json mode writes an event to stdout alone, and any other mode does both. The exit code is the
// same in each case.
int command_failed(const CLI::App& app, const CommandError& e, ErrorOutput output) {
    if (output != ErrorOutput::text) {
        const FlashEvent event = FlashError{e.port(), to_int(e.code()), e.what()};
        std::printf("%s\n", to_json_line(to_json(event)).c_str());
        std::fflush(stdout);
    }
    if (output != ErrorOutput::json) std::fprintf(stderr, "%s: %s\n", command_name(app).c_str(), e.what());
    return to_int(e.code());
}

int run(int argc, char** argv) {
    // Must outlive the parse: the app reads its argument pointers, and the callback below holds a
    // reference to it.
    CommandLine command_line(argc, argv);
    CLI::App app{"comflash: write a firmware image into a device on a serial port.", "comflash"};
    app.footer(help_footer());
    app.set_version_flag("--version", "comflash " COMFLASH_VERSION);
    app.require_subcommand(1);
    // Options are spelled -x and --name everywhere: a leading '/' starts a path, not an option.
    app.allow_windows_style_options(false);

    // The commands are registered with a reference to this, so it must stay alive through parse.
    // It supplies the exit code on success and the error output mode when a CommandError arrives.
    CommandOutcome outcome;
    add_info_command(app, outcome);
    add_pack_command(app, outcome, command_line);
    add_flash_command(app, outcome);
    add_ports_command(app, outcome);
    add_emulate_command(app, outcome);
    // Runs before the chosen command: it has its own copy of any secret by then.
    app.parse_complete_callback([&command_line] { command_line.wipe_secrets(); });

    try {
        app.parse(command_line.count(), command_line.pointers());
    } catch (const CLI::ParseError& e) {
        // A failed parse may never reach the callback above, so secrets are wiped here as well,
        // before any message is printed.
        command_line.wipe_secrets();
        return usage_error(app, e, command_line);
    } catch (const CommandError& e) {
        return command_failed(app, e, outcome.errors);
    }
    return to_int(outcome.exit_code);
}

}  // namespace

}  // namespace comflash::tool

int main(int argc, char** argv) {
    // Last resort for exceptions that run does not turn into an exit code itself. Without it they
    // would terminate the process with no defined exit code.
    try {
        return comflash::tool::run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "comflash: internal error: %s\n", e.what());
        return comflash::tool::to_int(comflash::tool::ExitCode::internal_error);
    }
}
