// comflash pack: an image from three segment files.
#include <comflash.h>

#include <cstdio>
#include <memory>
#include <optional>

#include "command_error.h"
#include "commands/commands.h"
#include "file_io.h"
#include "hex.h"
#include "image/aes_key.h"
#include "image/image_pack.h"
#include "os/files.h"
#include "os/process.h"
#include "platform/secure_wipe.h"

namespace comflash::tool {

namespace {

// Builds a firmware image from three segment files, encrypted when a key is given, and writes it
// to disk. run_pack first settles what costs little (standard input used once, the information
// value, the key, the segment sizes), then reads the segments, packs them in memory, has the
// library check the result and writes the file last. A failure at any of these steps throws
// CommandError, so the output is not touched until the image has passed the check. Key material is
// wiped along the way, which fixes the order of several steps.
constexpr uint64_t SEGMENT_LIMIT = 0xFFFFFFFFu;

// Filled by CLI11 during parsing, except has_key_hex, which the callback sets afterwards. run_pack
// takes it by non-const reference because reading the key clears key_hex.
struct PackOptions {
    std::string output;
    std::string segments[3];
    std::string info;  // hex, empty for 0
    std::string key_file;
    std::string key_hex;  // the --key value; wiped by run_pack
    // Tells a --key with an empty value from no --key at all: the first still goes to
    // parse_key_hex instead of silently giving a plain image.
    bool has_key_hex = false;
};

// Reads the key from --key-file or --key into `key`.
void read_key(PackOptions& options, AesKey& key) {
    if (options.has_key_hex) {
        const bool ok = parse_key_hex(options.key_hex, key);
        // Wiped before the result is looked at, so a mistyped key is erased too. The wipe must
        // also come before clear(), after which size() is 0 and nothing would be overwritten.
        secure_wipe(options.key_hex.data(), options.key_hex.size());
        options.key_hex.clear();
        if (!ok) throw CommandError(ExitCode::usage, "--key needs exactly 32 hex digits (16 bytes)");
        return;
    }
    std::vector<uint8_t> content;
    std::string error;
    // A key file is small; anything large is not one.
    const ReadStatus status = read_file(options.key_file, 4096, content, error);
    if (status == ReadStatus::unreadable) throw CommandError(ExitCode::file_error, error);
    // A file over the 4096-byte limit is not parsed at all; it ends in the same message as one
    // with the wrong content.
    const bool ok = status == ReadStatus::ok && parse_key_file(content, key);
    // The result is kept in `ok` first, since parsing needs the bytes; wiping before the throw
    // below covers a rejected key as well.
    secure_wipe(content.data(), content.size());
    if (!ok) {
        const std::string name =
            is_standard_input(options.key_file) ? "the key on standard input" : "key file '" + options.key_file + "'";
        throw CommandError(ExitCode::usage, name + " must hold exactly 16 raw bytes or 32 hex digits");
    }
}

// Shared by the check on the sizes alone and the one pack_image makes on the segments as read, so
// both refusals read the same.
CommandError too_large() {
    return CommandError(ExitCode::usage,
                        "the segments do not fit in one image: an image holds at most 4294967295 bytes");
}

ExitCode run_pack(PackOptions& options) {
    // Standard input can be read to its end just once, so a second reader would find it empty.
    // With --seg0 - and --key-file - the count is 2 and the command is refused before either is
    // read.
    int standard_inputs = is_standard_input(options.key_file) ? 1 : 0;
    for (const std::string& segment : options.segments) standard_inputs += is_standard_input(segment) ? 1 : 0;
    if (standard_inputs > 1) {
        throw CommandError(ExitCode::usage, "only one of --seg0, --seg1, --seg2 and --key-file can be '-' (standard "
                                            "input): give the others as files");
    }

    uint64_t info = 0;
    // An empty --info skips the parser and leaves the value at 0.
    if (!options.info.empty() && !parse_hex_u64(options.info, info)) {
        throw CommandError(ExitCode::usage, "--info needs a 64-bit value as 1 to 16 hex digits, e.g. 0102030405060708");
    }

    std::optional<AesKey> key;
    if (options.has_key_hex || !options.key_file.empty()) {
        // For the rest of the process: copies of the key may stay in freed memory.
        os::disable_core_dumps();
        // The key is created in place and read straight into the optional, which spares a
        // temporary copy. Whether `key` holds a value decides from here on between an encrypted
        // and a plain image.
        key.emplace();
        read_key(options, *key);
    }

    // Sizes first: a set of segments that cannot fit is refused before
    // gigabytes are read.
    std::array<uint64_t, 3> sizes{};
    bool sizes_known = true;
    for (size_t i = 0; i < sizes.size(); ++i) {
        const std::optional<uint64_t> size = regular_file_size(options.segments[i]);
        // One segment without a known size makes this false for good, and its entry in `sizes`
        // stays 0. A plan made from that 0 would be too small, so the early check is then skipped
        // and pack_image decides.
        sizes_known = sizes_known && size.has_value();
        if (size) sizes[i] = *size;
    }
    if (sizes_known && !plan_image(sizes, key.has_value())) throw too_large();

    std::array<std::vector<uint8_t>, 3> segments;
    for (size_t i = 0; i < segments.size(); ++i) {
        std::string error;
        // The limit is for one segment. Three segments of 2 GiB each pass here, yet together they
        // exceed what an image holds and are refused as a set.
        const ReadStatus status = read_file(options.segments[i], SEGMENT_LIMIT, segments[i], error);
        if (status == ReadStatus::unreadable) throw CommandError(ExitCode::file_error, error);
        if (status == ReadStatus::too_large) {
            throw CommandError(ExitCode::usage, error + ": a segment holds at most 4294967295 bytes");
        }
    }

    std::vector<uint8_t> image;
    // A null key pointer asks for a plain image.
    const PackStatus packed = pack_image(segments, info, key ? &*key : nullptr, image);
    if (packed == PackStatus::too_large) throw too_large();
    if (packed == PackStatus::encryption_failed) {
        throw CommandError(ExitCode::internal_error, "AES-128 encryption failed in the system's crypto provider");
    }

    // The library must accept what we wrote.
    uint8_t record[8];
    // The size is cast to 32 bits, which relies on the too_large result having been thrown above.
    // The record is filled by the call but not used here.
    const uint32_t check = get_fwinfo(image.data(), uint32_t(image.size()), record);
    if (check != RESULT_OK) {
        secure_wipe(image.data(), image.size());
        throw CommandError(ExitCode::internal_error,
                           "the packed image fails the library's check (" + result_label(check) + ")");
    }

    std::string error;
    // Whether there is a key is passed along because an encrypted image carries it in its header,
    // and the file's permissions depend on that.
    const bool written = os::write_file_atomically(options.output, image.data(), image.size(), key.has_value(), error);
    secure_wipe(image.data(), image.size());  // it holds the key
    // Tested after the wipe, so the image is erased from memory whether or not the write
    // succeeded.
    if (!written) throw CommandError(ExitCode::file_error, error + "; '" + options.output + "' is unchanged");
    const std::string summary = "wrote '" + options.output + "': " + std::to_string(image.size()) + " bytes, " +
                                (key ? "AES-128 encrypted" : "plain") + ", information value " + hex64(info);
    std::printf("%s\n", summary.c_str());
    return ExitCode::ok;
}

}  // namespace

void add_pack_command(CLI::App& app, CommandOutcome& outcome, CommandLine& command_line) {
    auto options = std::make_shared<PackOptions>();
    CLI::App* command = app.add_subcommand("pack", "Build a firmware image from three segment files.");
    command
        ->add_option("-o,--output", options->output,
                     "The image file to write, replaced only when complete; it must be a regular file or a new one")
        ->required()
        ->type_name("FILE");
    command->add_option("--seg0", options->segments[0], "Segment table entry 0, programmed at 0x03000000")
        ->required()
        ->type_name("FILE");
    command->add_option("--seg1", options->segments[1], "Segment table entry 1, programmed at 0x06000000")
        ->required()
        ->type_name("FILE");
    command->add_option("--seg2", options->segments[2], "Segment table entry 2, programmed at 0x08000000")
        ->required()
        ->type_name("FILE");
    command
        ->add_option("--info", options->info,
                     "The 8-byte information record as a 64-bit hex value, e.g. 0102030405060708 (default 0)")
        ->type_name("HEX");
    CLI::Option* key_file = command->add_option(
        "--key-file", options->key_file,
        "Encrypt with AES-128; the key file holds 16 raw bytes or 32 hex digits (- reads it from standard input)");
    key_file->type_name("FILE");
    CLI::Option* key_hex = command->add_option(
        "--key", options->key_hex,
        "Encrypt with AES-128 under this key (32 hex digits). Other users can see it in the process list and it "
        "stays in shell history: --key-file is safer");
    key_hex->type_name("HEX");
    // CLI11 refuses a command line with both options, so read_key does not have to choose between
    // two keys.
    key_file->excludes(key_hex);
    // From the end of parsing on, options->key_hex holds the only copy; run_pack wipes it.
    command_line.add_secret(key_hex);
#if defined(_WIN32)
    const std::string permissions = "An image with a key holds the key in its header. The image gets the "
                                    "permissions of its folder.";
#else
    const std::string permissions = "An image with a key holds the key in its header: it is written readable by its "
                                    "owner only. A plain image gets the permissions of the umask. A file that is "
                                    "replaced keeps its own permissions where they are stricter.";
#endif
    command->footer("\nThe segments follow the header in the order 0, 1, 2. With a key each segment is "
                    "encrypted with AES-128 ECB, its last 16-byte block padded with zero bytes.\n"
                    "Inputs are regular files; one of them may be - for standard input.\n" +
                    permissions);
    // The options are shared with the callback, which outlives this function; `outcome` is held by
    // reference and must exist until parsing ends.
    command->callback([options, key_hex, &outcome] {
        // Known only once the command line has been parsed, hence read here and not when the
        // option is added.
        options->has_key_hex = key_hex->count() > 0;
        outcome.exit_code = run_pack(*options);
    });
}

}  // namespace comflash::tool
