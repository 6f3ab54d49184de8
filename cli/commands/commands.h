// The tool's commands. Each adds its subcommand to the app with its options
// and help; when the subcommand is chosen, its callback runs the command and
// leaves its exit code in `outcome`. A command that fails throws
// CommandError, which main prints as `outcome` says.
#pragma once

#include <CLI/CLI.hpp>

#include "commands/command_line.h"
#include "exit_codes.h"

namespace comflash::tool {

// How main shows a CommandError.
enum class ErrorOutput {
    text,           // a line on stderr
    json_and_text,  // --json: an error event on stdout, and the line on stderr
    json,           // a child of a several-port run: the event only; its parent shows the message
};

struct CommandOutcome {
    ExitCode exit_code = ExitCode::ok;
    ErrorOutput errors = ErrorOutput::text;
};

void add_info_command(CLI::App& app, CommandOutcome& outcome);
// --key is a secret of `command_line`.
void add_pack_command(CLI::App& app, CommandOutcome& outcome, CommandLine& command_line);
void add_flash_command(CLI::App& app, CommandOutcome& outcome);
void add_ports_command(CLI::App& app, CommandOutcome& outcome);
void add_report_command(CLI::App& app, CommandOutcome& outcome);
// On Windows a hidden command that says the emulator is not there.
void add_emulate_command(CLI::App& app, CommandOutcome& outcome);

// The program's command line (`arguments` without the program's name) run in
// this process as main runs it; its exit code.
int run_command_line(const std::vector<std::string>& arguments);

}  // namespace comflash::tool
