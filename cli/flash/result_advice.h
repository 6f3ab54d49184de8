// The advice printed with a download's result: what went wrong and what to
// do about it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "flash/progress.h"
#include "ports/ports.h"

namespace comflash::tool {

// For `result` on `port`; empty for RESULT_OK. `device` is what the port
// number maps to (may be empty).
std::string result_advice(uint32_t result, const std::string& port, const std::string& device);

// For RESULT_PORT_OPEN_FAILED, with the cause the tool found (diagnose_port_open).
std::string port_open_advice(const std::string& port, const std::string& device, const std::string& cause);

// "COM7 (/dev/ttyUSB0)": the port, and what it maps to when that differs.
std::string port_and_device(const std::string& port, const std::string& device);

// For an accepted download that failed: what the attempts met, which
// segment failed and what was programmed. `other_openers`: the programs
// that had the port open too, named when replies went missing.
std::string download_failed_advice(const std::string& port, const std::string& device, const DownloadSummary& summary,
                                   const std::vector<PortOpener>& other_openers = {});

// For a download stopped by Ctrl-C or a termination request; `ended`: the
// library ended it in time.
std::string interrupted_advice(const std::string& port, const std::string& device, const DownloadSummary& summary,
                               bool ended);

}  // namespace comflash::tool
