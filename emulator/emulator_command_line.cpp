// The shared emulator options: their spellings, their help and how their
// text becomes EmulatorOptions.
#include "emulator_command_line.h"

namespace comflash::emulator {

void add_emulator_options(CLI::App& command, EmulatorCommandLine& line) {
    command.add_option("--dump", line.dump_directory, "On exit write the programmed memory to DIR/<address>.bin")
        ->type_name("DIR");
    command.add_option("--log", line.log_path, "On exit write the request log to FILE, one JSON object a line")
        ->type_name("FILE");
    command.add_option("--fault", line.faults, "Inject a fault, e.g. no-reply@request=5 (repeatable; rules below)")
        ->type_name("RULE")
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    command
        .add_option("--tty", line.tty_path,
                    "Serve the device side of the line at PATH (a serial port, a pseudo-terminal another program "
                    "made) in place of a new pseudo-terminal")
        ->type_name("PATH");
    command.add_flag("--pace", line.pace, "Answer at the line speed of " + std::to_string(LINE_BAUD) + " baud");
}

void add_waiting_input_option(CLI::App& command, EmulatorCommandLine& line) {
    command
        .add_option("--waiting-input", line.waiting_input,
                    "Put these bytes (hex digits, two to a byte) on the line at start, before any request: what a "
                    "device still answering an earlier download leaves in the host's input")
        ->type_name("HEX")
        ->check([](const std::string& text) {
            std::vector<uint8_t> bytes;
            return parse_waiting_input(text, &bytes) ? std::string()
                                                     : "'" + text + "' is not an even, non-zero number of hex digits";
        });
}

std::string emulator_help_footer(const std::string& before_rules) {
    return "\n" + before_rules + "\n\n" + fault_rule_help();
}

bool emulator_options_from(const EmulatorCommandLine& line, EmulatorOptions* options, std::string* error) {
    EmulatorOptions parsed;
    parsed.pace = line.pace;
    parsed.tty_path = line.tty_path;
    for (const std::string& text : line.faults) {
        FaultRule rule;
        std::string reason;
        if (!parse_fault_rule(text, &rule, &reason)) {
            *error = "--fault " + text + ": " + reason;
            return false;
        }
        parsed.faults.push_back(rule);
    }
    if (!line.waiting_input.empty() && !parse_waiting_input(line.waiting_input, &parsed.waiting_input)) {
        *error = "--waiting-input " + line.waiting_input + ": not an even, non-zero number of hex digits";
        return false;
    }
    *options = parsed;
    return true;
}

}  // namespace comflash::emulator
