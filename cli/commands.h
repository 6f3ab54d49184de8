// The tool's commands. Each returns the process exit code (exit_codes.h).
#pragma once

#include <string>
#include <vector>

namespace comflash::tool {

struct InfoOptions {
    std::string image;
    bool json = false;
};
int run_info(const InfoOptions& options);

struct PackOptions {
    std::string output;
    std::string segments[3];
    std::string info;  // hex, empty for 0
    std::string key_file;
    std::string key_hex;  // the --key value; wiped by run_pack
    bool has_key_hex = false;
};
int run_pack(PackOptions& options);

struct FlashOptions {
    std::vector<std::string> ports;
    std::string image;
    bool json = false;
    bool quiet = false;
    bool child = false;  // started by a multi-port run: one port, JSON lines
};
int run_flash(const FlashOptions& options);

struct EmulateOptions {
    std::string dump_directory;
    std::vector<std::string> faults;
    bool pace = false;
};
int run_emulate(const EmulateOptions& options);

// The exit-code table and the environment variables, for the help text.
std::string help_footer();

}  // namespace comflash::tool
