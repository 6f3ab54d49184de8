// The tool's exit codes: one for each result code of the library, and
// distinct ones for the failures that happen before or around it.
#pragma once

#include <cstdint>
#include <string>

namespace comflash::tool {

enum class ExitCode : int {
    ok = 0,
    internal_error = 1,     // the tool itself failed (crypto provider, process start)
    usage = 2,              // bad command line, option or option value
    file_error = 3,         // an input file cannot be read or the output cannot be written
    invalid_image = 10,     // RESULT_INVALID_IMAGE, or an image the tool refuses before any download
    invalid_argument = 11,  // RESULT_INVALID_ARGUMENT
    port_open_failed = 12,  // RESULT_PORT_OPEN_FAILED
    download_failed = 13,   // RESULT_DOWNLOAD_FAILED
    busy = 14,              // RESULT_BUSY
    unknown_result = 15,    // a result code the tool does not know
    ports_failed = 20,      // several ports: at least one of them failed
    interrupted = 130,      // stopped by Ctrl-C or a termination signal
};

inline int to_int(ExitCode code) { return static_cast<int>(code); }

// "RESULT_OK" ... "RESULT_BUSY"; null for a code that is not one of them.
const char* result_name(uint32_t result);
// The name, or the code as "0x%08X" when it has none.
std::string result_label(uint32_t result);
ExitCode exit_code_for_result(uint32_t result);

// One line per exit code, "  CODE  meaning", for the help text.
std::string exit_code_table();

}  // namespace comflash::tool
