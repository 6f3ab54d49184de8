// What a download reports: the JSON events of --json (and of the child
// processes of a multi-port run) and the advice printed with a failure.
#pragma once

#include <cstdint>
#include <string>

#include "exit_codes.h"

namespace comflash::tool {

// {"event":"start",...}: the download was accepted.
std::string start_event(const std::string& port, const std::string& device, const std::string& image,
                        uint64_t image_length, uint32_t estimate_s, uint64_t model_ms, uint64_t expected_ms);
// {"event":"progress",...}
std::string progress_event(const std::string& port, uint64_t elapsed_ms, unsigned percent);
// {"event":"result",...}: the library's result (refused or completed).
std::string result_event(const std::string& port, uint32_t result, bool accepted, uint64_t elapsed_ms,
                         const std::string& message);
// {"event":"result","result":"interrupted",...}
std::string interrupted_event(const std::string& port, uint64_t elapsed_ms, const std::string& message);
// {"event":"error",...}: the tool stopped before the library was asked.
std::string error_event(const std::string& port, ExitCode code, const std::string& message);

// What went wrong with `result` on `port` and what to do about it; empty for
// RESULT_OK. `device` is what the port number maps to (may be empty).
std::string result_advice(uint32_t result, const std::string& port, const std::string& device);

// The message for an interrupted download.
std::string interrupted_advice(const std::string& port);

}  // namespace comflash::tool
