// comflash: inspect, pack and flash firmware images; run a device emulator.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "aes_key.h"
#include "commands.h"
#include "exit_codes.h"
#include "os.h"

#ifndef COMFLASH_VERSION
#define COMFLASH_VERSION "unknown"
#endif

namespace comflash::tool {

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

namespace {

// A --key value must not stay readable in memory or in the process's
// command line (/proc/<pid>/cmdline) once it has been read.
void wipe_key_arguments(int argc, char** argv, std::vector<std::string>& arguments, CLI::Option* key_option) {
    for (size_t i = 1; i < arguments.size(); ++i) {
        std::string& a = arguments[i];
        size_t from = std::string::npos;
        size_t index = i;
        if (a == "--key" && i + 1 < arguments.size()) {
            index = i + 1;
            from = 0;
        } else if (a.rfind("--key=", 0) == 0) {
            from = 6;
        }
        if (from == std::string::npos) continue;
        std::string& value = arguments[index];
        secure_wipe(value.data() + from, value.size() - from);
        if (int(index) < argc) {
            char* original = argv[index];
            const size_t length = std::strlen(original);
            if (length > from) secure_wipe(original + from, length - from);
        }
    }
    if (key_option != nullptr) {
        // CLI11 keeps the text it parsed; nothing else reads it after parsing.
        auto& results = const_cast<CLI::results_t&>(key_option->results());
        for (std::string& r : results) secure_wipe(r.data(), r.size());
    }
}

}  // namespace

int run(int argc, char** argv) {
    std::vector<std::string> arguments = os::utf8_arguments(argc, argv);
#if defined(_WIN32)
    if (arguments.size() > 1 && arguments[1] == "emulate") {
        std::fprintf(stderr, "comflash: 'emulate' is available only in the Linux build of comflash\n");
        return to_int(ExitCode::usage);
    }
#endif

    CLI::App app{"comflash: write a firmware image into a device on a serial port.", "comflash"};
    app.footer(help_footer());
    app.set_version_flag("--version", "comflash " COMFLASH_VERSION);
    app.require_subcommand(1);
    // Options are spelled -x and --name everywhere: a leading '/' starts a path, not an option.
    app.allow_windows_style_options(false);

    InfoOptions info;
    CLI::App* info_command = app.add_subcommand(
        "info", "Show an image's information record, header and segment table, and whether it can be downloaded.");
    info_command->add_option("IMAGE", info.image, "The firmware image file, or - for standard input")
        ->required()
        ->type_name("FILE");
    info_command->add_flag("--json", info.json, "Print one JSON object instead of text");
    info_command->footer("\nExit code 0 when a download would accept the image, 10 when not (see 'comflash --help').");

    PackOptions pack;
    CLI::App* pack_command = app.add_subcommand("pack", "Build a firmware image from three segment files.");
    pack_command->add_option("-o,--output", pack.output,
                             "The image file to write, replaced only when complete; it must be a regular file or a "
                             "new one")
        ->required()
        ->type_name("FILE");
    pack_command->add_option("--seg0", pack.segments[0], "Segment table entry 0, programmed at 0x03000000")
        ->required()
        ->type_name("FILE");
    pack_command->add_option("--seg1", pack.segments[1], "Segment table entry 1, programmed at 0x06000000")
        ->required()
        ->type_name("FILE");
    pack_command->add_option("--seg2", pack.segments[2], "Segment table entry 2, programmed at 0x08000000")
        ->required()
        ->type_name("FILE");
    pack_command->add_option("--info", pack.info,
                             "The 8-byte information record as a 64-bit hex value, e.g. 0102030405060708 "
                             "(default 0)")
        ->type_name("HEX");
    CLI::Option* key_file = pack_command->add_option(
        "--key-file", pack.key_file,
        "Encrypt with AES-128; the key file holds 16 raw bytes or 32 hex digits (- reads it from standard input)");
    key_file->type_name("FILE");
    CLI::Option* key_hex = pack_command->add_option(
        "--key", pack.key_hex,
        "Encrypt with AES-128 under this key (32 hex digits). Other users can see it in the process list and it "
        "stays in shell history: --key-file is safer");
    key_hex->type_name("HEX");
    key_file->excludes(key_hex);
#if defined(_WIN32)
    const std::string permissions = "An image with a key holds the key in its header. The image gets the "
                                    "permissions of its folder.";
#else
    const std::string permissions = "An image with a key holds the key in its header: it is written readable by its "
                                    "owner only. A plain image gets the permissions of the umask. A file that is "
                                    "replaced keeps its own permissions where they are stricter.";
#endif
    pack_command->footer("\nThe segments follow the header in the order 0, 1, 2. With a key each segment is "
                         "encrypted with AES-128 ECB, its last 16-byte block padded with zero bytes.\n"
                         "Inputs are regular files; one of them may be - for standard input.\n" +
                         permissions);

    FlashOptions flash;
    CLI::App* flash_command = app.add_subcommand("flash", "Write an image into the device on one or more ports.");
    std::string port_help = "The port: a number (7 or COM7)";
    if (os::device_paths_supported()) port_help += " or a device path";
    port_help += ". Repeat to flash several ports at once. Default: $COMFLASH_PORT";
    flash_command->add_option("-p,--port", flash.ports, port_help)
        ->type_name("PORT")
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    // Not "-": with several ports each port's process reads the image itself.
    flash_command->add_option("IMAGE", flash.image, "The firmware image file")
        ->required()
        ->type_name("FILE")
        ->check(CLI::Validator(
            [](std::string& value) {
                return value == "-" ? std::string("flash reads the image from a file, not from standard input: "
                                                  "save it to a file first")
                                    : std::string();
            },
            ""));
    flash_command->add_flag("--json", flash.json, "Print one JSON object per event on stdout");
    flash_command->add_flag("-q,--quiet", flash.quiet, "No progress; only the result line and errors");
    flash_command->add_flag("--child", flash.child, "")->group("");  // one port of a multi-port run
    flash_command->footer(
        "\nProgress and messages go to stderr, the result to stdout. Ctrl-C stops the program, but the device "
        "may then be partly programmed. Several ports are flashed in parallel, one process each.");

#if !defined(_WIN32)
    EmulateOptions emulate;
    CLI::App* emulate_command = app.add_subcommand(
        "emulate", "Run a device emulator on a new pseudo-terminal until Ctrl-C, for trying the tool without a device.");
    emulate_command->add_option("--dump", emulate.dump_directory,
                                "On exit write the programmed memory to DIR/<address>.bin")
        ->type_name("DIR");
    emulate_command->add_option("--fault", emulate.faults, "Inject a fault, e.g. no-reply@request=5 (repeatable)")
        ->type_name("RULE")
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    emulate_command->add_flag("--pace", emulate.pace, "Answer at the line speed of 115200 baud");
    emulate_command->footer("\nPrints the pseudo-terminal's path first, as 'PTY <path>', then how to flash it.");
#endif

    std::vector<char*> argv_utf8;
    for (std::string& a : arguments) argv_utf8.push_back(a.data());
    try {
        app.parse(int(argv_utf8.size()), argv_utf8.data());
    } catch (const CLI::ParseError& e) {
        wipe_key_arguments(argc, argv, arguments, key_hex);
        if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
        if (app.get_subcommands().empty() && arguments.size() > 1 && !arguments[1].empty() &&
            arguments[1][0] != '-') {
            std::fprintf(stderr, "comflash: unknown command '%s'\nRun 'comflash --help' for the commands.\n",
                         arguments[1].c_str());
            return to_int(ExitCode::usage);
        }
        std::string where = "comflash";
        for (const CLI::App* sub : app.get_subcommands()) where += " " + sub->get_name();
        std::fprintf(stderr, "%s: %s\nRun '%s --help' for usage.\n", where.c_str(), e.what(), where.c_str());
        return to_int(ExitCode::usage);
    }
    pack.has_key_hex = key_hex->count() > 0;
    // From here on pack.key_hex holds the only copy; run_pack wipes it.
    wipe_key_arguments(argc, argv, arguments, key_hex);

    if (info_command->parsed()) return run_info(info);
    if (pack_command->parsed()) return run_pack(pack);
    if (flash_command->parsed()) return run_flash(flash);
#if !defined(_WIN32)
    if (emulate_command->parsed()) return run_emulate(emulate);
#endif
    return to_int(ExitCode::usage);
}

}  // namespace comflash::tool

int main(int argc, char** argv) {
    try {
        return comflash::tool::run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "comflash: internal error: %s\n", e.what());
        return comflash::tool::to_int(comflash::tool::ExitCode::internal_error);
    }
}
