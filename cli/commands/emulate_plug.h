// comflash emulate --plug PATH [--cycle N]: the emulator as a device that is
// plugged in at PATH (a symbolic link) and, with --cycle, as N devices one
// after another, each pulled out once its download ends.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "device_emulator.h"
#include "exit_codes.h"

namespace comflash::tool {

class InterruptLatch;

struct PlugCommandOptions {
    std::string path;                        // empty: no --plug
    uint32_t cycle = 0;                      // 0: one device that stays until Ctrl-C
    uint32_t pause_ms = 1000;                // between two devices of a cycle
    std::vector<std::string> device_faults;  // N:RULE
};

void add_plug_options(CLI::App& command, PlugCommandOptions& options);

// Runs until Ctrl-C, or until the cycle's last device is pulled out. With
// `dump_directory`, each device's memory goes to DIR/<n>/ (a cycle) or DIR/.
ExitCode run_plugged_emulator(const emulator::EmulatorOptions& emulator_options, const PlugCommandOptions& options,
                              const std::string& dump_directory, InterruptLatch& latch);

}  // namespace comflash::tool
