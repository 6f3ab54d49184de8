// What `comflash info` says about an image: its header fields, its segment
// table and whether a download would accept it. The library's own verdict
// (get_fwinfo) is handed in; the analysis here explains it and adds what the
// library checks only when a download starts (cipher, segment bounds).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace comflash::tool {

struct SegmentReport {
    uint32_t entry = 0;
    uint32_t send_position = 0;  // 1 = sent first
    uint32_t target = 0;
    uint32_t offset = 0;
    uint32_t length = 0;
    uint64_t stored = 0;  // bytes the image must hold: whole cipher blocks when encrypted
    uint64_t end = 0;     // offset + stored
    bool inside = false;
};

struct ImageReport {
    uint64_t file_size = 0;
    bool has_header = false;  // at least 56 bytes
    uint32_t word0 = 0, image_length = 0, image_checksum = 0, computed_checksum = 0;
    uint32_t word3 = 0, word4 = 0, info_hi = 0, info_lo = 0;
    uint16_t cipher_mode = 0, key_length = 0;
    bool has_key_field = false;               // at least 72 bytes
    std::array<SegmentReport, 3> segments{};  // by entry

    // The library's verdict.
    uint32_t fwinfo_result = 0;
    std::array<uint8_t, 8> info_record{};  // meaningful when fwinfo_result is RESULT_OK

    // Why a download would refuse the image; empty when it would accept it.
    std::vector<std::string> problems;

    bool valid() const;         // get_fwinfo accepted it
    bool downloadable() const;  // valid and no problems
    // Not an image at all (a raw segment, a file of another kind): none of
    // what its first bytes would say as a header holds. A damaged or cut
    // image keeps a header that describes one.
    bool not_an_image = false;
    bool encrypted() const;
    uint64_t info_value() const { return uint64_t(info_hi) << 32 | info_lo; }
};

// "none", "AES-128 ECB" or "unsupported".
const char* cipher_name(uint16_t cipher_mode);

// `fwinfo_result` and `info_record` come from get_fwinfo on the same bytes.
ImageReport analyse_image(const uint8_t* image, size_t size, uint32_t fwinfo_result, const uint8_t info_record[8]);

// Line time model and library estimate for the report's segments.
struct DurationReport {
    uint64_t model_ms = 0;
    uint32_t library_estimate_s = 0;
    uint64_t expected_ms = 0;
};
DurationReport estimate_duration(const ImageReport& report);

// What is said first of a file that is not an image.
extern const char* const NOT_AN_IMAGE;

// Human-readable report; `name` is how to call the file. Never shows the key.
// Of a file that is not an image only that, and how to see more, unless
// `verbose`: then also its first bytes read as a header.
std::string format_report_text(const ImageReport& report, const std::string& name, bool verbose = false);
// One JSON object. Never contains the key.
std::string format_report_json(const ImageReport& report, const std::string& name);

}  // namespace comflash::tool
