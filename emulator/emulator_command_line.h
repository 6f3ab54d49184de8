// The options both emulator front ends take, defined once with CLI11:
// `comflash emulate` and the standalone `comflash-emulator` add them to
// their own command and add their own options beside them.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "device_emulator.h"

namespace comflash::emulator {

struct EmulatorCommandLine {
    std::string dump_directory;  // empty: no dump
    std::string log_path;        // empty: no log
    std::vector<std::string> faults;
    std::string tty_path;  // empty: a new pseudo-terminal
    bool pace = false;
    std::string waiting_input;  // hex digits; only where add_waiting_input_option added it
};

// --dump DIR, --log FILE, --fault RULE (repeatable), --tty PATH and --pace.
void add_emulator_options(CLI::App& command, EmulatorCommandLine& line);
// --waiting-input HEX, checked as parse_waiting_input reads it.
void add_waiting_input_option(CLI::App& command, EmulatorCommandLine& line);
// The rule syntax after a blank line, for the command's footer.
std::string emulator_help_footer(const std::string& before_rules);

// The emulator's options from what was typed: false, with a reason naming
// the option (e.g. "--fault X: unknown fault kind 'X'") in *error, for a
// rule that does not parse.
bool emulator_options_from(const EmulatorCommandLine& line, EmulatorOptions* options, std::string* error);

}  // namespace comflash::emulator
