// The image's analysis: header fields, segments in send order, the problems
// found and the expected duration, as text for `info` and as JSON.
#include "image/image_report.h"

#include <comflash.h>

#include <cstdio>

#include "duration_model.h"
#include "engine/download_estimate.h"
#include "engine/image_format.h"
#include "exit_codes.h"
#include "hex.h"
#include "image/image_checksum.h"
#include "json_line.h"
#include "text_format.h"

namespace comflash::tool {

const char* cipher_name(uint16_t mode) {
    switch (mode) {
        case CIPHER_NONE: return "none";
        case CIPHER_AES128: return "AES-128 ECB";
        default: return "unsupported";
    }
}

namespace {

// Positions count from 1, as send_position does.
const char* ordinal(uint32_t position) {
    switch (position) {
        case 1: return "1st";
        case 2: return "2nd";
        default: return "3rd";
    }
}

std::string number(uint64_t value) { return std::to_string(value); }

// Words 0, 3 and 4 of the header: not interpreted, but counted in the checksum.
uint32_t header_word(const uint8_t* image, size_t index) { return load_le32(image + 4 * index); }

// Needs the header fields and the computed checksum filled in. It adds one message for each
// mismatch and does not stop at the first, so a user sees them together.
void check_header(ImageReport& r) {
    if (r.image_length != r.file_size) {
        r.problems.push_back("image_length is " + number(r.image_length) + " but the file holds " +
                             number(r.file_size) + " bytes");
    }
    if (r.image_checksum != r.computed_checksum) {
        r.problems.push_back("image_checksum is " + hex32(r.image_checksum) + " but the image sums to " +
                             hex32(r.computed_checksum) + " (damaged or edited image)");
    }
    // The general refusal is a fallback for when the length and checksum tests above found
    // nothing. The cipher tests come later, so a bad cipher mode can appear next to this message.
    if (r.fwinfo_result != RESULT_OK && r.problems.empty()) {
        r.problems.push_back("the library refuses the image (" + result_label(r.fwinfo_result) + ")");
    }
    if (r.cipher_mode == CIPHER_AES128) {
        if (!r.has_key_field) {
            r.problems.push_back("an AES-128 image needs at least 72 bytes for its key; the file holds " +
                                 number(r.file_size));
        }
        if (r.key_length != ImageHeader::KEY_SIZE) {
            r.problems.push_back("key_length is " + number(r.key_length) + "; AES-128 needs 16");
        }
    } else if (r.cipher_mode != CIPHER_NONE) {
        r.problems.push_back("cipher_mode " + number(r.cipher_mode) + " is not supported (0 = plain, 4 = AES-128 ECB)");
    }
}

// Marks each segment as inside or not and explains those that are not. An empty segment is tested
// too: its end equals its offset, so an offset past the image is still reported.
void check_segments(ImageReport& r) {
    // The bytes the image really has, whichever of the two claims is smaller.
    const uint64_t available = r.image_length < r.file_size ? r.image_length : r.file_size;
    for (SegmentReport& s : r.segments) {
        s.inside = s.end <= available;
        if (s.inside) continue;
        std::string text =
            "segment entry " + number(s.entry) + " (offset " + number(s.offset) + ", length " + number(s.length);
        // The stored size is mentioned only where padding changed it. Offset 100 with length 20
        // takes 32 bytes when encrypted and ends at byte 132, which the length alone would not
        // explain.
        if (r.encrypted() && s.stored != s.length) text += ", " + number(s.stored) + " bytes in whole cipher blocks";
        text += ") ends at byte " + number(s.end) + ", past the end of the image (" + number(available) + " bytes)";
        r.problems.push_back(text);
    }
}

// Whether the header, though the image fails its checks, describes an image:
// a cipher the format knows and every segment inside the length it claims,
// after the header.
bool describes_an_image(const ImageReport& r) {
    if (r.cipher_mode != CIPHER_NONE && r.cipher_mode != CIPHER_AES128) return false;
    const uint64_t header_end = r.encrypted() ? IMAGE_MIN_LENGTH_AES128 : IMAGE_MIN_LENGTH;
    for (const SegmentReport& s : r.segments) {
        if (s.length != 0 && (s.offset < header_end || s.end > r.image_length)) return false;
    }
    return true;
}

}  // namespace

const char* const NOT_AN_IMAGE = "not an image (no valid header): build one with `comflash pack`";

bool ImageReport::valid() const { return fwinfo_result == RESULT_OK; }
// Stricter than valid: an image that get_fwinfo accepts but whose segment runs past the end is
// valid and still not downloadable.
bool ImageReport::downloadable() const { return valid() && problems.empty(); }
bool ImageReport::encrypted() const { return cipher_mode == CIPHER_AES128; }

ImageReport analyse_image(const uint8_t* image, size_t size, uint32_t fwinfo_result, const uint8_t info_record[8]) {
    ImageReport r;
    r.file_size = size;
    r.fwinfo_result = fwinfo_result;
    if (fwinfo_result == RESULT_OK) {
        for (size_t i = 0; i < r.info_record.size(); ++i) r.info_record[i] = info_record[i];
    }
    if (size < IMAGE_MIN_LENGTH) {
        r.problems.push_back(size == 0 ? std::string("the file is empty")
                                       : "the file holds " + number(size) +
                                             " bytes, fewer than the 56 bytes of an image header");
        return r;
    }
    r.has_header = true;
    r.has_key_field = size >= IMAGE_MIN_LENGTH_AES128;
    r.word0 = header_word(image, 0);
    r.image_length = load_le32(image + ImageHeader::IMAGE_LENGTH);
    r.image_checksum = load_le32(image + ImageHeader::IMAGE_CHECKSUM);
    r.computed_checksum = image_checksum(image, r.image_length < size ? r.image_length : size);
    r.word3 = header_word(image, 3);
    r.word4 = header_word(image, 4);
    r.info_hi = load_le32(image + ImageHeader::INFO_HI);
    r.info_lo = load_le32(image + ImageHeader::INFO_LO);
    r.cipher_mode = load_le16(image + ImageHeader::CIPHER_MODE);
    r.key_length = load_le16(image + ImageHeader::KEY_LENGTH);
    for (uint32_t position = 0; position < SEGMENT_COUNT; ++position) {
        const uint32_t entry = SEND_ORDER[position];
        const SegmentEntry table_entry = segment_entry(image, entry);
        SegmentReport& s = r.segments[entry];
        s.entry = entry;
        s.send_position = position + 1;
        s.target = SEGMENT_TARGET[entry];
        s.offset = table_entry.segment_offset;
        s.length = table_entry.segment_length;
        s.stored = stored_length(s.length, r.encrypted());
        s.end = uint64_t(s.offset) + s.stored;
    }
    r.not_an_image = !r.valid() && r.image_length != r.file_size && r.image_checksum != r.computed_checksum &&
                     !describes_an_image(r);
    if (r.not_an_image) r.problems.push_back(NOT_AN_IMAGE);
    check_header(r);
    check_segments(r);
    return r;
}

DurationReport estimate_duration(const ImageReport& report) {
    DurationReport d;
    d.model_ms = model_duration_ms({report.segments[0].length, report.segments[1].length, report.segments[2].length});
    // The library's estimate takes a 32-bit length, so a larger file is capped instead of wrapping
    // to a small value.
    const uint64_t length = report.file_size > 0xFFFFFFFFu ? 0xFFFFFFFFu : report.file_size;
    d.library_estimate_s = download_estimate_seconds(uint32_t(length));
    d.expected_ms = expected_duration_ms(d.library_estimate_s, d.model_ms);
    return d;
}

std::string format_report_text(const ImageReport& r, const std::string& name, bool verbose) {
    std::string out;
    char line[256];
    if (r.not_an_image) {
        out += name + ": " + number(r.file_size) + " bytes, " + NOT_AN_IMAGE + "\n";
        if (!verbose) return out + "(`comflash info -v` on it shows its first bytes read as a header)\n";
    }
    out += "Image " + name + ": " + number(r.file_size) + " bytes, ";
    out += r.valid() ? "valid" : "not valid";
    out += " (get_fwinfo: " + result_label(r.fwinfo_result) + "), ";
    out += r.downloadable() ? "ready to download\n" : "cannot be downloaded\n";
    if (r.valid()) {
        out += "Information record: " + hex_bytes(r.info_record.data(), r.info_record.size()) + " (value " +
               hex64(r.info_value()) + ")\n";
    }
    if (r.has_header) {
        const auto field = [&](const char* label, const std::string& value) {
            std::snprintf(line, sizeof line, "  %-15s %s\n", label, value.c_str());
            out += line;
        };
        out += "Header:\n";
        field("word 0", hex32(r.word0));
        field("image_length", number(r.image_length));
        field("image_checksum", hex32(r.image_checksum) + (r.image_checksum == r.computed_checksum
                                                               ? " (matches)"
                                                               : " (computed " + hex32(r.computed_checksum) + ")"));
        field("word 3", hex32(r.word3));
        field("word 4", hex32(r.word4));
        field("info_hi", hex32(r.info_hi));
        field("info_lo", hex32(r.info_lo));
        field("cipher_mode", number(r.cipher_mode) + " (" + cipher_name(r.cipher_mode) + ")");
        if (r.encrypted()) {
            field("key_length", number(r.key_length));
            field("key", r.has_key_field ? "16 bytes, not shown" : "missing");
        }
        out += "Segments, sent in the order 2, 1, 0";
        out += r.encrypted() ? " (encrypted: each takes whole 16-byte blocks):\n" : ":\n";
        std::snprintf(line, sizeof line, "  %-5s %-4s %-10s %10s %10s %10s  %s\n", "entry", "sent", "target", "offset",
                      "length", "end", "inside");
        out += line;
        for (uint32_t entry : SEND_ORDER) {
            const SegmentReport& s = r.segments[entry];
            std::snprintf(line, sizeof line, "  %-5u %-4s %-10s %10u %10u %10llu  %s\n", static_cast<unsigned>(s.entry),
                          ordinal(s.send_position), hex32(s.target).c_str(), static_cast<unsigned>(s.offset),
                          static_cast<unsigned>(s.length), static_cast<unsigned long long>(s.end),
                          s.inside ? "yes" : "no");
            out += line;
        }
    }
    // A duration only for an image a download would take: for any other
    // the figures would describe a download that never happens.
    if (r.has_header && r.downloadable()) {
        const DurationReport d = estimate_duration(r);
        out += "Estimated duration: " + format_seconds(d.expected_ms) + " (line model " + format_seconds(d.model_ms) +
               " including 3.0 s of pauses; library estimate " + number(d.library_estimate_s) + " s)\n";
    }
    if (!r.problems.empty()) {
        out += "Problems:\n";
        for (const std::string& problem : r.problems) out += "  - " + problem + "\n";
    }
    return out;
}

// Builds the same report for programs. Values that do not apply are null or an empty array instead
// of missing, so a reader finds the same top-level keys for every file.
std::string format_report_json(const ImageReport& r, const std::string& name) {
    Json o;
    o["file"] = name;
    o["size"] = r.file_size;
    o["valid"] = r.valid();
    o["fwinfo_result"] = result_label(r.fwinfo_result);
    o["fwinfo_code"] = r.fwinfo_result;
    o["downloadable"] = r.downloadable();
    if (r.valid()) {
        // The empty separator joins the 8 bytes into 16 digits, unlike the spaced form in the text
        // report.
        o["info_record"] = hex_bytes(r.info_record.data(), r.info_record.size(), "");
        o["info_value"] = hex64(r.info_value());
    } else {
        o["info_record"] = nullptr;
        o["info_value"] = nullptr;
    }
    if (r.has_header) {
        Json h;
        h["word0"] = r.word0;
        h["image_length"] = r.image_length;
        h["image_checksum"] = r.image_checksum;
        h["computed_checksum"] = r.computed_checksum;
        h["checksum_matches"] = r.image_checksum == r.computed_checksum;
        h["word3"] = r.word3;
        h["word4"] = r.word4;
        h["info_hi"] = r.info_hi;
        h["info_lo"] = r.info_lo;
        h["cipher_mode"] = r.cipher_mode;
        h["cipher"] = cipher_name(r.cipher_mode);
        h["key_length"] = r.key_length;
        // True only for an encrypted image long enough to hold the key; the key itself is not
        // output.
        h["key_present"] = r.encrypted() && r.has_key_field;
        o["header"] = h;
        Json segments = Json::array();
        // Segments are listed by table index here, not in sending order as in the text;
        // send_position carries that order.
        for (uint32_t entry = 0; entry < SEGMENT_COUNT; ++entry) {
            const SegmentReport& s = r.segments[entry];
            Json j;
            j["entry"] = s.entry;
            j["send_position"] = s.send_position;
            j["target"] = s.target;
            j["target_hex"] = hex32(s.target);
            j["offset"] = s.offset;
            j["length"] = s.length;
            j["stored"] = s.stored;
            j["end"] = s.end;
            j["inside"] = s.inside;
            segments.push_back(j);
        }
        o["segments"] = segments;
    } else {
        o["header"] = nullptr;
        o["segments"] = Json::array();
    }
    // Stays null unless the image can be downloaded, by the same condition as in the text report.
    o["duration"] = nullptr;
    if (r.has_header && r.downloadable()) {
        const DurationReport d = estimate_duration(r);
        Json duration;
        duration["expected_ms"] = d.expected_ms;
        duration["model_ms"] = d.model_ms;
        duration["library_estimate_s"] = d.library_estimate_s;
        o["duration"] = duration;
    }
    o["problems"] = r.problems;
    return to_json_line(o);
}

}  // namespace comflash::tool
