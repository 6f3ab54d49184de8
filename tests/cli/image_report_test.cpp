// comflash info: the analysis of images built by the tests' own image
// helpers, independent of the tool's packer.
#include <comflash.h>
#include <gtest/gtest.h>

#include "hex.h"
#include "image/image_report.h"
#include "support/test_image.h"

namespace comflash::tool {
namespace {

using testing::make_test_image;
using testing::pattern_bytes;
using testing::TestImageContents;

// Checks what the analysis of an image reports: header fields, segment table, the problem that
// stops a download, and the text and JSON made from it. The tests build images with the shared
// helpers, change bytes in a copy to get a fault, and pass the result through analyse(). That asks
// get_fwinfo for a result and an 8-byte record, then hands both to analyse_image; for an empty
// image it skips the call and supplies RESULT_INVALID_ARGUMENT with a zeroed record. Where a
// changed image must stay valid for get_fwinfo, its checksum is refreshed after the change.
ImageReport analyse(const std::vector<uint8_t>& image) {
    uint8_t record[8] = {};
    const uint32_t result =
        image.empty() ? RESULT_INVALID_ARGUMENT : get_fwinfo(image.data(), uint32_t(image.size()), record);
    return analyse_image(image.data(), image.size(), result, record);
}

// Searches all problems and not just the first, so a test does not depend on their order. It is
// false for a report without problems.
bool mentions(const ImageReport& report, const std::string& word) {
    for (const std::string& p : report.problems) {
        if (p.find(word) != std::string::npos) return true;
    }
    return false;
}

TEST(ImageReport, ReadsEveryHeaderFieldAndTheSegmentTable) {
    TestImageContents contents;
    // Three different lengths, 10, 20 and 30, so that a mix-up of table entries shows in the
    // lengths.
    contents.segments = {pattern_bytes(10, 1), pattern_bytes(20, 2), pattern_bytes(30, 3)};
    contents.word0 = 0x11111111;
    contents.word3 = 0x33333333;
    contents.word4 = 0x44444444;
    // Stored with the low byte first, info_hi gives the bytes 01 02 03 04 and info_lo the bytes 05
    // 06 07 08.
    contents.info_hi = 0x04030201;
    contents.info_lo = 0x08070605;
    const auto image = make_test_image(contents);
    const ImageReport r = analyse(image);

    EXPECT_TRUE(r.valid());
    EXPECT_TRUE(r.downloadable()) << (r.problems.empty() ? "" : r.problems[0]);
    EXPECT_EQ(r.word0, 0x11111111u);
    EXPECT_EQ(r.word3, 0x33333333u);
    EXPECT_EQ(r.word4, 0x44444444u);
    EXPECT_EQ(r.image_length, image.size());
    EXPECT_EQ(r.image_checksum, r.computed_checksum);
    // Header bytes 20..27 = 01..08 give the record 05 06 07 08 01 02 03 04.
    EXPECT_EQ(hex_bytes(r.info_record.data(), 8, ""), "0506070801020304");
    // The value reads the record as one little-endian number: 05 is the lowest byte and 04 the
    // highest, which puts info_hi in the upper half and info_lo in the lower.
    EXPECT_EQ(r.info_value(), 0x0403020108070605u);

    const uint32_t targets[3] = {0x03000000, 0x06000000, 0x08000000};
    // Segments are sent from the last table entry to the first, so the position is 3 minus the
    // entry: entry 2 goes first, entry 0 third.
    const uint32_t sent[3] = {3, 2, 1};
    for (uint32_t entry = 0; entry < 3; ++entry) {
        const SegmentReport& s = r.segments[entry];
        EXPECT_EQ(s.target, targets[entry]);
        EXPECT_EQ(s.send_position, sent[entry]);
        EXPECT_EQ(s.offset, testing::segment_offset_of(image, entry));
        EXPECT_EQ(s.length, contents.segments[entry].size());
        EXPECT_TRUE(s.inside);
    }
}

// Each image is valid for get_fwinfo or not, and downloadable or not, for
// one stated reason.
TEST(ImageReport, NamesWhyAnImageCannotBeDownloaded) {
    struct Case {
        const char* name;
        std::vector<uint8_t> image;
        bool valid;
        const char* problem;
    };
    TestImageContents plain;
    // Two of the three segments are empty, and the image still counts as downloadable at the end
    // of this test; empty entries are no problem in themselves.
    plain.segments = {pattern_bytes(40, 1), {}, {}};
    const auto good = make_test_image(plain);

    auto beyond = good;  // entry 1 reaches one byte past the end
    // An offset of size - 3 and a length of 4 end at size + 1, the smallest overrun there can be.
    testing::set_le32(beyond, testing::segment_offset_field(1), uint32_t(beyond.size()) - 3);
    testing::set_le32(beyond, testing::segment_length_field(1), 4);
    testing::refresh_checksum(beyond);

    auto cipher = good;
    // Only the cipher mode changes, and the checksum is made to match again, so the report has to
    // object to the mode itself.
    testing::set_le16(cipher, testing::CIPHER_MODE_FIELD, 1);
    testing::refresh_checksum(cipher);

    // Encrypted: 17 bytes need two whole blocks, 32 bytes, but only 17 are stored.
    TestImageContents aes;
    aes.cipher_mode = 4;
    aes.segments = {pattern_bytes(17, 5), {}, {}};
    // Sets the stored bytes directly, so that the image holds the 17 bytes as they are instead of
    // whole blocks.
    aes.stored[0] = pattern_bytes(17, 5);
    const auto short_block = make_test_image(aes);

    TestImageContents bad_key = aes;
    // Dropping the stored bytes taken over from aes leaves the key length as the one thing wrong.
    bad_key.stored[0].reset();
    bad_key.key_length = 15;

    auto damaged = good;
    // Byte 60 lies behind the 56 bytes an image must at least have. The checksum is left as it
    // was, so it no longer fits.
    damaged[60] ^= 1;

    auto length = good;
    // One byte more than the header's image_length accounts for.
    length.push_back(0);

    // The first four are refused by get_fwinfo already; the last four pass it, and only the
    // analysis finds why they cannot be sent. 55 bytes is one short of the minimum.
    const Case cases[] = {
        {"empty", {}, false, "empty"},
        {"short", std::vector<uint8_t>(55, 0), false, "fewer than the 56"},
        {"length", length, false, "image_length"},
        {"checksum", damaged, false, "image_checksum"},
        {"outside", beyond, true, "segment entry 1"},
        {"cipher", cipher, true, "cipher_mode 1"},
        {"last block", short_block, true, "whole cipher blocks"},
        {"key length", make_test_image(bad_key), true, "key_length is 15"},
    };
    for (const Case& c : cases) {
        const ImageReport r = analyse(c.image);
        EXPECT_EQ(r.valid(), c.valid) << c.name;
        EXPECT_FALSE(r.downloadable()) << c.name;
        EXPECT_TRUE(mentions(r, c.problem)) << c.name << ": " << (r.problems.empty() ? "no problem" : r.problems[0]);
        // No duration for a download that would not happen.
        EXPECT_EQ(format_report_text(r, "x.bin").find("duration"), std::string::npos) << c.name;
        // The JSON keeps the key and gives it null, so a reader finds the field in every report,
        // whereas the text leaves the line out.
        EXPECT_NE(format_report_json(r, "x.bin").find("\"duration\":null"), std::string::npos) << c.name;
    }
    // The unchanged image as the counter-check: it is downloadable and has a duration, so the
    // refusals above come from the changes made to it.
    const ImageReport r = analyse(good);
    EXPECT_TRUE(r.downloadable());
    EXPECT_NE(format_report_text(r, "x.bin").find("Estimated duration: "), std::string::npos);
    EXPECT_NE(format_report_json(r, "x.bin").find("\"duration\":{\"expected_ms\":"), std::string::npos);
}

// A file of another kind (a raw segment: here a Cortex-M vector table, and
// random bytes) is no image; a damaged, cut or lengthened image still is,
// and keeps its header's details.
TEST(ImageReport, TellsAFileThatIsNoImageFromADamagedImage) {
    std::vector<uint8_t> vectors(3000, 0);
    // As in a real vector table, the first word is an initial stack pointer, and the others are
    // handler addresses, odd because their lowest bit marks Thumb code, or 0 where a vector is
    // unused.
    const uint32_t table[] = {0x20005000, 0x080001C1, 0x080001C9, 0x080001CB, 0x080001CD, 0x080001CF, 0x080001D1,
                              0, 0, 0, 0, 0x080001D3, 0x080001D5, 0, 0x080001D7, 0x080001D9};
    for (size_t i = 0; i < std::size(table); ++i) {
        // Stores each word with its low byte first on any host: 0x20005000 becomes 00 50 00 20.
        for (size_t b = 0; b < 4; ++b) vectors[4 * i + b] = uint8_t(table[i] >> (8 * b));
    }
    const std::vector<uint8_t> noise = pattern_bytes(3000, 7);
    TestImageContents contents;
    contents.segments = {pattern_bytes(100, 1), pattern_bytes(200, 2), pattern_bytes(300, 3)};
    const auto good = make_test_image(contents);
    auto damaged = good;
    damaged[200] ^= 0x10;
    // The header is intact but promises 50 bytes more than there are, which must still be told
    // from a file of another kind.
    const std::vector<uint8_t> cut(good.begin(), good.end() - 50);
    auto longer = good;
    longer.resize(good.size() + 10, 0);

    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool image;
    };
    const Case cases[] = {
        {"vector table", vectors, false}, {"noise", noise, false},   {"damaged", damaged, true},
        {"cut", cut, true},               {"longer", longer, true}, {"good", good, true},
    };
    for (const Case& c : cases) {
        const ImageReport r = analyse(c.bytes);
        EXPECT_EQ(r.not_an_image, !c.image) << c.name;
        const std::string text = format_report_text(r, "x.bin");
        // The third argument asks for the details, which brings the header's fields even for a
        // file that is no image.
        const std::string verbose = format_report_text(r, "x.bin", true);
        EXPECT_EQ(text.find(NOT_AN_IMAGE) != std::string::npos, !c.image) << c.name << ": " << text;
        // The header's fields only for an image, or when asked for.
        EXPECT_EQ(text.find("image_checksum") != std::string::npos, c.image) << c.name << ": " << text;
        EXPECT_NE(verbose.find("image_checksum"), std::string::npos) << c.name;
        if (!c.image) {
            // The verdict has to come first, ahead of any problem found by reading foreign bytes
            // as a header.
            EXPECT_EQ(r.problems.front(), NOT_AN_IMAGE) << c.name;
        }
    }
}

TEST(ImageReport, NeverShowsTheKey) {
    TestImageContents contents;
    contents.cipher_mode = 4;
    contents.segments = {pattern_bytes(32, 1), {}, {}};
    // A0 to AF is a run that does not turn up by chance. A key of zeros would match any row of
    // zeros in a report.
    for (uint8_t i = 0; i < 16; ++i) contents.key[i] = uint8_t(0xA0 + i);
    const auto image = make_test_image(contents);
    const ImageReport r = analyse(image);
    // Without this the searches below could pass merely because a refused image has a shorter
    // report.
    ASSERT_TRUE(r.downloadable());
    const std::string key_hex = hex_bytes(contents.key.data(), 16, "");
    const std::string key_spaced = hex_bytes(contents.key.data(), 16, " ");
    for (const std::string& out : {format_report_text(r, "x.bin"), format_report_json(r, "x.bin")}) {
        EXPECT_EQ(out.find(key_hex), std::string::npos) << out;
        EXPECT_EQ(out.find(key_spaced), std::string::npos) << out;
        // The first four bytes alone are searched for as well, since a shortened key would slip
        // past the search for the whole one.
        EXPECT_EQ(out.find(key_hex.substr(0, 8)), std::string::npos) << out;
        EXPECT_EQ(out.find("a0 a1 a2"), std::string::npos) << out;
    }
}

}  // namespace
}  // namespace comflash::tool
