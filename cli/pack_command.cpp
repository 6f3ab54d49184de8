// comflash pack: an image from three segment files.
#include <comflash.h>

#include <cstdio>
#include <optional>

#include "aes_key.h"
#include "commands.h"
#include "exit_codes.h"
#include "file_io.h"
#include "hex.h"
#include "image_pack.h"
#include "os.h"

namespace comflash::tool {

namespace {

// The largest value an unsigned 32-bit length can hold, 4294967295; read_file gets it as the limit
// for each segment.
constexpr uint64_t SEGMENT_LIMIT = 0xFFFFFFFFu;

// Prints the message and returns the code as an int, so a caller can report and leave in one
// return statement.
int fail(ExitCode code, const std::string& message) {
    std::fprintf(stderr, "comflash pack: %s\n", message.c_str());
    return to_int(code);
}

// Reads the key from --key-file or --key into `key`; 0 or an exit code.
int read_key(PackOptions& options, AesKey& key) {
    // A key given as hex wins over a key file. Its text is wiped before the result is looked at,
    // so a mistyped key is wiped too, and before clear(), which sets the size to 0 and would leave
    // nothing to wipe.
    if (options.has_key_hex) {
        const bool ok = parse_key_hex(options.key_hex, key);
        secure_wipe(options.key_hex.data(), options.key_hex.size());
        options.key_hex.clear();
        if (!ok) return fail(ExitCode::usage, "--key needs exactly 32 hex digits (16 bytes)");
        return 0;
    }
    std::vector<uint8_t> content;
    std::string error;
    // A key file is small; anything large is not one.
    const ReadStatus status = read_file(options.key_file, 4096, content, error);
    if (status == ReadStatus::unreadable) return fail(ExitCode::file_error, error);
    // A file over 4096 bytes is not parsed; it ends in the same message as one with the wrong
    // content. The wipe comes before the return, so it covers a rejected key as well.
    const bool ok = status == ReadStatus::ok && parse_key_file(content, key);
    secure_wipe(content.data(), content.size());
    if (!ok) {
        const std::string name =
            is_standard_input(options.key_file) ? "the key on standard input" : "key file '" + options.key_file + "'";
        return fail(ExitCode::usage, name + " must hold exactly 16 raw bytes or 32 hex digits");
    }
    return 0;
}

int too_large() {
    return fail(ExitCode::usage, "the segments do not fit in one image: an image holds at most 4294967295 bytes");
}

}  // namespace

// Checks the options, reads the key, then the segments, packs them in memory, has the library
// check the result and only then touches the output file. A failure at any step before the write
// returns without creating or changing the output.
int run_pack(PackOptions& options) {
    // Standard input can be read to its end only once, so a second option naming it would find
    // nothing left.
    int standard_inputs = is_standard_input(options.key_file) ? 1 : 0;
    for (const std::string& segment : options.segments) standard_inputs += is_standard_input(segment) ? 1 : 0;
    if (standard_inputs > 1) {
        return fail(ExitCode::usage, "only one of --seg0, --seg1, --seg2 and --key-file can be '-' (standard input): "
                                     "give the others as files");
    }

    uint64_t info = 0;
    // Without --info the value stays 0.
    if (!options.info.empty() && !parse_hex_u64(options.info, info)) {
        return fail(ExitCode::usage, "--info needs a 64-bit value as 1 to 16 hex digits, e.g. 0102030405060708");
    }

    std::optional<AesKey> key;
    if (options.has_key_hex || !options.key_file.empty()) {
        // For the rest of the process: copies of the key may stay in freed memory.
        os::disable_core_dumps();
        // The key is parsed straight into the optional, which saves a temporary copy; from here
        // on, key.has_value() means the image is to be encrypted.
        key.emplace();
        if (const int rc = read_key(options, *key); rc != 0) return rc;
    }

    // Sizes first: a set of segments that cannot fit is refused before
    // gigabytes are read.
    std::array<uint64_t, 3> sizes{};
    // One segment without a known size turns the early check off; pack_image then finds an
    // oversized set after reading.
    bool sizes_known = true;
    for (size_t i = 0; i < sizes.size(); ++i) {
        const std::optional<uint64_t> size = regular_file_size(options.segments[i]);
        sizes_known = sizes_known && size.has_value();
        if (size) sizes[i] = *size;
    }
    if (sizes_known && !plan_image(sizes, key.has_value())) return too_large();

    std::array<std::vector<uint8_t>, 3> segments;
    for (size_t i = 0; i < segments.size(); ++i) {
        std::string error;
        const ReadStatus status = read_file(options.segments[i], SEGMENT_LIMIT, segments[i], error);
        if (status == ReadStatus::unreadable) return fail(ExitCode::file_error, error);
        if (status == ReadStatus::too_large) {
            return fail(ExitCode::usage, error + ": a segment holds at most 4294967295 bytes");
        }
    }

    std::vector<uint8_t> image;
    const PackStatus packed = pack_image(segments, info, key ? &*key : nullptr, image);
    if (packed == PackStatus::too_large) return too_large();
    if (packed == PackStatus::encryption_failed) {
        return fail(ExitCode::internal_error, "AES-128 encryption failed in the system's crypto provider");
    }

    // The library must accept what we wrote.
    uint8_t record[8];
    // The cast loses nothing, since a too large image has returned above. Only the status matters
    // here; the record is not used.
    const uint32_t check = get_fwinfo(image.data(), uint32_t(image.size()), record);
    if (check != RESULT_OK) {
        secure_wipe(image.data(), image.size());
        return fail(ExitCode::internal_error, "the packed image fails the library's check (" + result_label(check) + ")");
    }

    std::string error;
    const bool written = os::write_file_atomically(options.output, image.data(), image.size(), key.has_value(), error);
    // Wiped before the result of the write is looked at, so both outcomes are covered. The vector
    // keeps its size, which the summary still prints.
    secure_wipe(image.data(), image.size());  // it holds the key
    if (!written) return fail(ExitCode::file_error, error + "; '" + options.output + "' is unchanged");
    const std::string summary = "wrote '" + options.output + "': " + std::to_string(image.size()) + " bytes, " +
                                (key ? "AES-128 encrypted" : "plain") + ", information value " + hex64(info);
    // Printed through %s because the output path may contain a percent sign.
    std::printf("%s\n", summary.c_str());
    return to_int(ExitCode::ok);
}

}  // namespace comflash::tool
