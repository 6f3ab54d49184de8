// Images built to break the engine: their checksums are right, but their
// segment tables and cipher fields point outside them or to the edge of what
// they hold. Each must either be refused with RESULT_INVALID_IMAGE before the
// device sees a single byte, or be downloaded whole. The image the engine
// runs on is a heap block of exactly its size (a vector may hold more than
// its size), so the sanitizer build reports any read past its end.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "comflash.h"
#include "engine/download_engine.h"
#include "support/fake_device.h"
#include "support/test_image.h"
#include "support/virtual_clock.h"
#include "unit/crypto/aes_reference.h"

namespace comflash {
namespace {

using testing::FakeDevice;
using testing::TestImageContents;
using testing::VirtualClock;
using Bytes = std::vector<uint8_t>;
using Segments = std::array<Bytes, 3>;

constexpr uint16_t PLAIN = 0;
constexpr uint16_t AES = 4;
constexpr uint32_t TARGET[3] = {0x03000000, 0x06000000, 0x08000000};  // by table entry

size_t write_calls = 0;

uint32_t counting_write(const uint8_t* data, uint32_t count) {
    ++write_calls;
    return FakeDevice::write(data, count);
}

class HostileImages : public ::testing::Test {
protected:
    uint32_t run(const Bytes& image) {
        VirtualClock::reset();
        device = std::make_unique<FakeDevice>();
        device->attach(engine);
        engine.write_fn = &counting_write;
        write_calls = 0;
        std::unique_ptr<uint8_t[]> exact(new uint8_t[image.size()]);
        std::copy(image.begin(), image.end(), exact.get());
        return engine.run(exact.get(), uint32_t(image.size()));
    }

    void expect_refused(const Bytes& image) {
        EXPECT_EQ(run(image), RESULT_INVALID_IMAGE);
        EXPECT_EQ(write_calls, 0u) << "written before the refusal";
        EXPECT_TRUE(device->read_counts().empty()) << "read before the refusal";
    }

    void expect_downloaded(const Bytes& image, const Segments& expected) {
        ASSERT_EQ(run(image), RESULT_OK);
        for (uint32_t entry = 0; entry < 3; ++entry) {
            EXPECT_TRUE(device->programmed(TARGET[entry])) << "entry " << entry;
            EXPECT_EQ(device->memory(TARGET[entry]), expected[entry]) << "entry " << entry;
        }
    }

    DownloadEngine engine;
    std::unique_ptr<FakeDevice> device;
};

void set_entry(Bytes& image, uint32_t entry, uint32_t offset, uint32_t length) {
    testing::set_le32(image, testing::segment_offset_field(entry), offset);
    testing::set_le32(image, testing::segment_length_field(entry), length);
}

// An image whose header is followed by `data_length` bytes of segment data
// (ciphertext for AES, made outside comflash, so `plain` is what the device
// must get); the segment table is set by the caller.
struct DataArea {
    Bytes image;
    Bytes plain;
    size_t start = 0;  // first byte after the header

    DataArea(uint16_t cipher, size_t data_length) {
        TestImageContents contents;
        contents.cipher_mode = cipher;
        for (size_t i = 0; i < contents.key.size(); ++i) contents.key[i] = uint8_t(0xA0 + 7 * i);
        plain = testing::pattern_bytes(data_length, 41);
        contents.trailer =
            cipher == AES ? encrypt_ecb_reference(contents.key.data(), plain.data(), plain.size()) : plain;
        image = testing::make_test_image(contents);
        start = image.size() - data_length;
    }

    // What the device must hold for an entry that lies inside the image; an
    // encrypted one must start on a cipher block of the data area.
    Bytes expected(uint32_t entry, uint16_t cipher) const {
        const size_t offset = testing::segment_offset_of(image, entry);
        const size_t length = testing::segment_length_of(image, entry);
        if (cipher == PLAIN) return Bytes(image.begin() + offset, image.begin() + offset + length);
        EXPECT_TRUE(offset >= start && (offset - start) % 16 == 0) << "no known plaintext at " << offset;
        return Bytes(plain.begin() + (offset - start), plain.begin() + (offset - start + length));
    }
};

// An offset counted from the first byte of the image, or from its end.
struct Place {
    bool from_end;
    int64_t value;
};
constexpr Place at(int64_t value) { return {false, value}; }
constexpr Place end(int64_t value) { return {true, value}; }

TEST_F(HostileImages, SegmentTableAndKeyEdges) {
    constexpr size_t DATA = 1504;  // 94 cipher blocks: room for a segment of more than one data block
    const struct {
        const char* name;
        uint16_t cipher;
        Place offset;  // of entry 0, the last one sent: a refusal must come before entries 2 and 1 go out
        uint32_t length;
        uint16_t key_length;
        bool downloaded;
    } cases[] = {
        {"offset 0xFFFFFFFF, empty", PLAIN, at(0xFFFFFFFF), 0, 16, false},
        {"offset 0xFFFFFFFF, one byte", PLAIN, at(0xFFFFFFFF), 1, 16, false},
        {"offset and length 0xFFFFFFFF", PLAIN, at(0xFFFFFFFF), 0xFFFFFFFF, 16, false},
        {"length 0xFFFFFFFF", PLAIN, at(0), 0xFFFFFFFF, 16, false},
        {"offset + length wraps to 8", PLAIN, at(0x10), 0xFFFFFFF8, 16, false},
        {"offset + length wraps to 0", PLAIN, at(0x10), 0xFFFFFFF0, 16, false},
        {"offset 0xFFFFFFF0 + length 0x20 wraps to 0x10", PLAIN, at(0xFFFFFFF0), 0x20, 16, false},
        {"one byte past the end", PLAIN, end(-16), 17, 16, false},
        {"empty, one byte past the end", PLAIN, end(1), 0, 16, false},
        {"ends exactly at the end", PLAIN, end(-16), 16, 16, true},
        {"empty, at the very end", PLAIN, end(0), 0, 16, true},
        {"1489 bytes ending at the end", PLAIN, end(-1489), 1489, 16, true},
        {"the header's own bytes", PLAIN, at(0), 56, 16, true},
        {"key_length 0xFFFF is not read without a cipher", PLAIN, end(-16), 16, 0xFFFF, true},

        {"length 0xFFFFFFF1 rounds up to 2^32", AES, at(0), 0xFFFFFFF1, 16, false},
        {"length 0xFFFFFFFF rounds up to 2^32", AES, at(16), 0xFFFFFFFF, 16, false},
        {"offset 0xFFFFFFF0, one block", AES, at(0xFFFFFFF0), 16, 16, false},
        {"offset 0xFFFFFFFF, empty", AES, at(0xFFFFFFFF), 0, 16, false},
        {"17 bytes at the end, whole blocks 15 past it", AES, end(-17), 17, 16, false},
        {"last byte, its block 15 past the end", AES, end(-1), 1, 16, false},
        {"17 bytes in the last block and one past it", AES, end(-16), 17, 16, false},
        {"1489 bytes at the end, whole blocks past it", AES, end(-1489), 1489, 16, false},
        {"17 bytes, last block partly used, ends at the end", AES, end(-32), 17, 16, true},
        {"one byte in the last block", AES, end(-16), 1, 16, true},
        {"1489 bytes in 94 blocks ending at the end", AES, end(-1504), 1489, 16, true},
        {"key_length 0", AES, end(-16), 16, 0, false},
        {"key_length 15", AES, end(-16), 16, 15, false},
        {"key_length 17", AES, end(-16), 16, 17, false},
        {"key_length 32", AES, end(-16), 16, 32, false},
        {"key_length 0xFFFF", AES, end(-16), 16, 0xFFFF, false},
        {"key_length 16", AES, end(-16), 16, 16, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.cipher == AES ? "AES-128: " : "plain: ") << c.name);
        DataArea area(c.cipher, DATA);
        const int64_t base = c.offset.from_end ? int64_t(area.image.size()) : 0;
        set_entry(area.image, 0, uint32_t(base + c.offset.value), c.length);
        set_entry(area.image, 1, uint32_t(area.start + 16), 32);
        set_entry(area.image, 2, uint32_t(area.start + 48), 48);
        testing::set_le16(area.image, testing::KEY_LENGTH_FIELD, c.key_length);
        testing::refresh_checksum(area.image);
        if (c.downloaded) {
            expect_downloaded(area.image,
                              {area.expected(0, c.cipher), area.expected(1, c.cipher), area.expected(2, c.cipher)});
        } else {
            expect_refused(area.image);
        }
    }
}

// Every length from 0 to 80 bytes, both cipher modes, with the checksum and
// image_length right wherever the image holds them, and two segment tables:
// all segments empty at the image's end, or entry 0 running from the end of
// the header (56 bytes, 72 with a key; at most the image's length) to
// the end of the image. An encrypted image needs its key (72 bytes) and whole
// cipher blocks inside it.
TEST_F(HostileImages, EveryLengthUpTo80Bytes) {
    for (const uint16_t cipher : {PLAIN, AES}) {
        for (const bool to_end : {false, true}) {
            for (size_t n = 0; n <= 80; ++n) {
                SCOPED_TRACE(::testing::Message() << n << " bytes, cipher " << cipher
                                                  << (to_end ? ", entry 0 to the end" : ", empty segments"));
                Bytes image = testing::pattern_bytes(n, uint32_t(n));
                const size_t header = std::min<size_t>(cipher == AES ? 72 : 56, n);
                const uint32_t offset = uint32_t(to_end ? header : n);
                const uint32_t length = uint32_t(n - offset);
                if (n >= 56) {
                    testing::set_le16(image, testing::CIPHER_MODE_FIELD, cipher);
                    testing::set_le16(image, testing::KEY_LENGTH_FIELD, 16);
                    set_entry(image, 0, offset, length);
                    set_entry(image, 1, uint32_t(n), 0);
                    set_entry(image, 2, uint32_t(n), 0);
                }
                if (n >= 8) testing::set_le32(image, testing::IMAGE_LENGTH_FIELD, uint32_t(n));
                if (n >= 12) testing::refresh_checksum(image);

                const bool whole_blocks = length % 16 == 0;
                const bool downloadable = cipher == PLAIN ? n >= 56 : n >= 72 && whole_blocks;
                if (!downloadable) {
                    expect_refused(image);
                    continue;
                }
                // Only plain images carry data here: 72 to 80 bytes hold no whole cipher block after the key.
                const Bytes segment(image.begin() + offset, image.begin() + offset + length);
                expect_downloaded(image, {segment, {}, {}});
            }
        }
    }
}

}  // namespace
}  // namespace comflash
