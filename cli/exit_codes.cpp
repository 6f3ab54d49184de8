// The library's result codes with their names and exit codes, and the
// table of exit codes and their meanings that the help prints.
#include "exit_codes.h"

#include <comflash.h>

#include <cstdio>

#include "hex.h"

namespace comflash::tool {

namespace {

// Two constant tables drive everything here, and neither is checked against the other. Lookups by
// library result scan the first from the top and fall back to a fixed answer when no row matches;
// the help text is built from the second alone. A new result therefore needs a row in the first,
// and a new exit code one in the second.
struct ResultRow {
    uint32_t result;
    const char* name;
    ExitCode exit_code;
};

constexpr ResultRow RESULTS[] = {
    {RESULT_OK, "RESULT_OK", ExitCode::ok},
    {RESULT_INVALID_IMAGE, "RESULT_INVALID_IMAGE", ExitCode::invalid_image},
    {RESULT_INVALID_ARGUMENT, "RESULT_INVALID_ARGUMENT", ExitCode::invalid_argument},
    {RESULT_PORT_OPEN_FAILED, "RESULT_PORT_OPEN_FAILED", ExitCode::port_open_failed},
    {RESULT_DOWNLOAD_FAILED, "RESULT_DOWNLOAD_FAILED", ExitCode::download_failed},
    {RESULT_BUSY, "RESULT_BUSY", ExitCode::busy},
};

struct MeaningRow {
    ExitCode code;
    const char* meaning;
};

// Rows print in this order; an exit code without a row is missing from the help.
constexpr MeaningRow MEANINGS[] = {
    {ExitCode::ok, "success (RESULT_OK)"},
    {ExitCode::internal_error, "internal error of the tool"},
    {ExitCode::usage, "usage error: bad command, option or value"},
    {ExitCode::file_error, "a file cannot be read or written"},
    {ExitCode::invalid_image, "invalid image (RESULT_INVALID_IMAGE)"},
    {ExitCode::invalid_argument, "invalid argument (RESULT_INVALID_ARGUMENT)"},
    {ExitCode::port_open_failed, "port cannot be opened (RESULT_PORT_OPEN_FAILED)"},
    {ExitCode::download_failed, "download failed (RESULT_DOWNLOAD_FAILED)"},
    {ExitCode::busy, "library busy (RESULT_BUSY)"},
    {ExitCode::unknown_result, "unknown result code from the library"},
    {ExitCode::ports_failed, "several ports: at least one failed; a station (--watch): a device failed"},
    {ExitCode::interrupted, "interrupted (Ctrl-C or termination signal)"},
};

}  // namespace

// Returns a string literal, which the caller must not free, or nullptr for a result without a row.
const char* result_name(uint32_t result) {
    for (const ResultRow& row : RESULTS) {
        if (row.result == result) return row.name;
    }
    return nullptr;
}

// The null check matters: building a std::string from nullptr is undefined.
std::string result_label(uint32_t result) {
    const char* name = result_name(result);
    return name != nullptr ? std::string(name) : hex32(result);
}

ExitCode exit_code_for_result(uint32_t result) {
    for (const ResultRow& row : RESULTS) {
        if (row.result == result) return row.exit_code;
    }
    return ExitCode::unknown_result;
}

std::string exit_code_table() {
    std::string table;
    for (const MeaningRow& row : MEANINGS) {
        char line[96];
        // The longest meaning, 72 characters, makes a line of 80 plus the terminator. Beyond 87,
        // snprintf would cut the text and lose the newline, joining two rows.
        std::snprintf(line, sizeof line, "  %3d  %s\n", to_int(row.code), row.meaning);
        table += line;
    }
    return table;
}

}  // namespace comflash::tool
