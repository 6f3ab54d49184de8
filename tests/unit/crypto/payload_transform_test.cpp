// The payload transform against an independent AES-128 encryption: what the
// reference encrypts, the engine must decrypt back, writing whole blocks and
// nothing past them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "comflash.h"
#include "crypto/aes128_decrypt.h"
#include "engine/download_engine.h"
#include "engine/image_format.h"
#include "unit/crypto/aes_reference.h"

namespace comflash {
namespace {

// Fill value that marks a byte as not yet written; count_written finds the end of the output by
// looking for anything else.
constexpr uint8_t UNTOUCHED = 0xA5;
// Room for four cipher blocks after the block buffer, so an overrun of up to 64 bytes lands in
// memory the test owns and shows up in count_written.
constexpr size_t GUARD = 64;

// Draws from the caller's generator by reference, so successive calls give different bytes. The
// distribution is over int because the standard does not allow uint8_t there.
std::vector<uint8_t> random_bytes(std::mt19937& rng, size_t n) {
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<uint8_t> bytes(n);
    for (uint8_t& b : bytes) b = uint8_t(byte(rng));
    return bytes;
}

// Gives the position just past the last changed byte, not the number of changed bytes: a buffer
// where only byte 20 changed yields 21, an untouched one 0. Gaps are left to the memcmp against
// the plaintext.
size_t count_written(const std::vector<uint8_t>& buffer) {
    size_t last = 0;
    for (size_t i = 0; i < buffer.size(); ++i) {
        if (buffer[i] != UNTOUCHED) last = i + 1;
    }
    return last;
}

// An engine with a fresh key and schedule, a plaintext, its ciphertext from
// the reference, and a block buffer followed by a guard region.
class PayloadTransform : public ::testing::Test {
protected:
    void SetUp() override {
        // The order matters: the ciphertext needs the key and the final plaintext. The plaintext
        // is one cipher block longer than a full block so that the case with offset 16 and length
        // 1488, which reads up to byte 1504, still has data.
        key_ = random_bytes(rng_, 16);
        // Never UNTOUCHED, so every byte written is seen as written.
        plain_ = random_bytes(rng_, MAX_BLOCK_LENGTH + 16);
        for (uint8_t& b : plain_) b = b == UNTOUCHED ? uint8_t(0) : b;
        cipher_ = encrypt_ecb_reference(key_.data(), plain_.data(), plain_.size());
        // The reference reports failure as an empty vector; stopping here keeps the tests from
        // reading ciphertext that does not exist.
        ASSERT_EQ(cipher_.size(), plain_.size());
        engine_.schedule = aes_new_decrypt_schedule(key_.data(), 16);
        ASSERT_NE(engine_.schedule, nullptr);
        engine_.cipher_mode = CIPHER_AES128;
        reset_buffer();
    }

    // Frees whatever pointer the engine holds at the end, so a test that replaces the schedule
    // must put the original back first.
    void TearDown() override { aes_free_schedule(engine_.schedule); }

    void reset_buffer() { buffer_.assign(MAX_BLOCK_LENGTH + GUARD, UNTOUCHED); }

    // The fixed seed, with a new fixture for each test, makes a test draw the same sequence on
    // each run, whichever tests ran before it.
    std::mt19937 rng_{20240611};
    std::vector<uint8_t> key_, plain_, cipher_, buffer_;
    DownloadEngine engine_;
};

TEST_F(PayloadTransform, WritesExactlyTheBytesOfEachBranch) {
    struct Case {
        uint16_t cipher_mode;
        int32_t offset;
        int32_t length;
        // Expected output size. For AES it is length rounded up to 16: 17 gives 32, and 1473 gives
        // 1488.
        size_t written;
    };
    // Plain copies write `length` bytes; decryption rounds up to whole blocks.
    const Case cases[] = {
        {CIPHER_NONE, 0, 0, 0},       {CIPHER_AES128, 0, 0, 0},        {CIPHER_NONE, 0, 1, 1},
        {CIPHER_AES128, 0, 1, 16},    {CIPHER_NONE, 0, 15, 15},        {CIPHER_AES128, 0, 15, 16},
        {CIPHER_NONE, 0, 16, 16},     {CIPHER_AES128, 0, 16, 16},      {CIPHER_NONE, 0, 17, 17},
        {CIPHER_AES128, 0, 17, 32},   {CIPHER_NONE, 0, 1473, 1473},    {CIPHER_AES128, 0, 1473, 1488},
        {CIPHER_NONE, 0, 1488, 1488}, {CIPHER_AES128, 0, 1488, 1488},  {CIPHER_NONE, 16, 32, 32},
        {CIPHER_AES128, 16, 32, 32},  {CIPHER_AES128, 16, 1488, 1488},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "cipher_mode " << c.cipher_mode << " offset " << c.offset << " length "
                                        << c.length);
        // The source holds exactly the bytes the transform may read (one at
        // least, to have an address), so a read past them is an overflow
        // that the sanitizer builds catch.
        const std::vector<uint8_t>& full = c.cipher_mode == CIPHER_NONE ? plain_ : cipher_;
        // Offset 16 with length 32 makes 48 bytes readable, while a length of 0 at offset 0 still
        // leaves one. For AES the sum uses the rounded size, since the whole last cipher block has
        // to be read.
        const std::ptrdiff_t readable = std::max<std::ptrdiff_t>(1, c.offset + std::ptrdiff_t(c.written));
        std::vector<uint8_t> source(full.begin(), full.begin() + readable);
        reset_buffer();
        engine_.cipher_mode = c.cipher_mode;

        // The offset applies to the source only: output starts at the front of the buffer, which
        // is why the comparison below shifts plain_ but not buffer_.
        EXPECT_EQ(engine_.transform_payload(source.data(), buffer_.data(), c.offset, c.length), RESULT_OK);
        EXPECT_EQ(count_written(buffer_), c.written);
        // Compares the rounded size, so for AES the bytes past length in the last block must also
        // be the plaintext: all 32 of them for length 17.
        EXPECT_EQ(0, std::memcmp(buffer_.data(), plain_.data() + c.offset, c.written));
    }
}

TEST_F(PayloadTransform, RefusedCallsWriteNothing) {
    struct Case {
        const char* what;
        uint16_t cipher_mode;
        bool null_source;
        bool null_destination;
        int32_t length;
        bool drop_schedule;
    };
    // Each row breaks one condition and keeps the rest valid, so a refusal can be put down to that
    // condition. The AES length of -16 is a multiple of 16, which leaves its sign as the reason,
    // and 1489 is one byte over the limit.
    const Case cases[] = {
        {"null source, plain", CIPHER_NONE, true, false, 16, false},
        {"null source, AES", CIPHER_AES128, true, false, 16, false},
        {"null destination, plain", CIPHER_NONE, false, true, 16, false},
        {"null destination, AES", CIPHER_AES128, false, true, 16, false},
        {"cipher_mode 1", 1, false, false, 16, false},
        {"cipher_mode 3", 3, false, false, 16, false},
        {"cipher_mode 5", 5, false, false, 16, false},
        {"cipher_mode 0xFFFF", 0xFFFF, false, false, 16, false},
        {"negative length, plain", CIPHER_NONE, false, false, -1, false},
        {"negative length, AES", CIPHER_AES128, false, false, -16, false},
        {"length past the block buffer, plain", CIPHER_NONE, false, false, 1489, false},
        {"length past the block buffer, AES", CIPHER_AES128, false, false, 1489, false},
        {"no schedule", CIPHER_AES128, false, false, 16, true},
    };
    std::vector<uint8_t> source = cipher_;
    // Long enough for 1489 bytes rounded up to 1504, so a transform that wrongly accepted that
    // length would fail the expectations below rather than read past the vector.
    source.resize(MAX_BLOCK_LENGTH + 32);
    AesDecryptSchedule* schedule = engine_.schedule;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_buffer();
        engine_.cipher_mode = c.cipher_mode;
        // Set afresh for each case, so neither a dropped schedule nor an odd mode carries over
        // into the next one.
        engine_.schedule = c.drop_schedule ? nullptr : schedule;
        const uint8_t* from = c.null_source ? nullptr : source.data();
        uint8_t* to = c.null_destination ? nullptr : buffer_.data();

        EXPECT_EQ(engine_.transform_payload(from, to, 0, c.length), RESULT_INVALID_IMAGE);
        EXPECT_EQ(count_written(buffer_), 0u);
    }
    // The last case leaves the engine with a null schedule; without this line TearDown would not
    // get the real one and it would leak.
    engine_.schedule = schedule;
}

TEST_F(PayloadTransform, RandomKeysAndRunsDecryptToTheOriginal) {
    for (int round = 0; round < 64; ++round) {
        SCOPED_TRACE(round);
        const std::vector<uint8_t> key = random_bytes(rng_, 16);
        const std::vector<uint8_t> plain = random_bytes(rng_, MAX_BLOCK_LENGTH);
        const std::vector<uint8_t> cipher = encrypt_ecb_reference(key.data(), plain.data(), plain.size());
        ASSERT_EQ(cipher.size(), plain.size());
        AesDecryptSchedule* schedule = aes_new_decrypt_schedule(key.data(), 16);
        ASSERT_NE(schedule, nullptr);
        // A separate engine for each round, with its own key and schedule, leaves the fixture's
        // engine and the schedule that TearDown frees alone.
        DownloadEngine engine;
        engine.cipher_mode = CIPHER_AES128;
        engine.schedule = schedule;
        std::vector<uint8_t> decrypted(MAX_BLOCK_LENGTH);

        // These checks are EXPECT, not ASSERT, so a mismatch still reaches the call that frees
        // this round's schedule.
        EXPECT_EQ(engine.decrypt_payload(cipher.data(), decrypted.data(), 0, int32_t(MAX_BLOCK_LENGTH)), RESULT_OK);
        EXPECT_EQ(decrypted, plain);
        aes_free_schedule(schedule);
    }
}

TEST_F(PayloadTransform, EqualCipherBlocksDecryptToEqualPlainBlocks) {
    // ECB: no chaining, so block 7 repeating block 0 decrypts the same.
    std::vector<uint8_t> cipher(cipher_.begin(), cipher_.begin() + 8 * 16);
    // Overwrites bytes 112 to 127, the last of the eight blocks. Under a chained mode such as CBC,
    // block 7 would also depend on block 6 and would not come out as block 0 does.
    std::memcpy(cipher.data() + 7 * 16, cipher.data(), 16);

    EXPECT_EQ(engine_.decrypt_payload(cipher.data(), buffer_.data(), 0, 8 * 16), RESULT_OK);
    EXPECT_EQ(0, std::memcmp(buffer_.data(), plain_.data(), 16));
    EXPECT_EQ(0, std::memcmp(buffer_.data() + 7 * 16, plain_.data(), 16));
    // Blocks 1 to 6, bytes 16 to 111, keep their own ciphertext and must decrypt as before, so the
    // repeated block has no effect on its neighbours.
    EXPECT_EQ(0, std::memcmp(buffer_.data() + 16, plain_.data() + 16, 6 * 16));
}

}  // namespace
}  // namespace comflash
