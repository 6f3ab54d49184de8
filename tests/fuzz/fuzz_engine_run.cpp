// A whole DownloadEngine::run against the scripted fake device, with the
// image and the device's behaviour taken from the input:
//
//   u8   cipher: below 0x80 CIPHER_NONE, below 0xF0 CIPHER_AES128, else a u16 follows
//   u8   key_length: below 0xC0 it is 16, else a u16 follows
//   u16  image size, modulo 6144
//   u8   flags: bit 0 image_length off by 1 to 256 (the next u8 + 1),
//               bit 1 a stale checksum, bits 4-7 the device's default reply
//   3x   segment entry: u8 selector; with bit 7 a raw u32 offset and u32
//        length follow, otherwise two u16 that pick an offset within the image
//        and a length that ends at most 32 bytes past it
//   u8   n, then n bytes put on the line before the first request
//   u8   m, then m replies, one per request (below 0x80 an acknowledgement)
//   rest the image's bytes (missing ones are filled in)
//
// Header fields are written over the image's bytes and the checksum is made
// to match, so most inputs pass validation and reach the segment table. The
// image lies in a heap block of exactly its size. The virtual clock and the
// fake device's line timing bound every wait; pauses do not sleep.
//
// Checked: an image that a run must refuse (see image_model.h) gets
// RESULT_INVALID_IMAGE before anything is written; any other run ends with
// RESULT_OK or RESULT_DOWNLOAD_FAILED; after RESULT_OK the device holds every
// segment as the image gives it (decrypted for CIPHER_AES128) with matching
// checksums, unless bytes put on the line beforehand may have stood in for
// an acknowledgement. Liveness: when every reply is an acknowledgement and
// nothing else is on the line, an accepted image ends in RESULT_OK with no
// failed attempt. The status record, read at every read and write of the
// run, only moves forward: the segment in send order, the attempt within a
// segment, the segments programmed, the failed attempts, the bytes done
// within an attempt (an attempt starts again from the segments programmed);
// its end says what the run returned.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "comflash.h"
#include "crypto/aes128_decrypt.h"
#include "engine/download_engine.h"
#include "image_model.h"
#include "support/fake_device.h"
#include "support/virtual_clock.h"

using namespace comflash;
using namespace comflash::fuzz;
using comflash::testing::FakeDevice;
using comflash::testing::ReceivedFrame;
using comflash::testing::Reply;
using comflash::testing::VirtualClock;

namespace {

constexpr size_t MAX_IMAGE = 6144;
constexpr uint32_t TARGET[3] = {0x03000000, 0x06000000, 0x08000000};  // by table entry
constexpr Reply REPLIES[] = {
    Reply::ack,
    Reply::wrong_code,
    Reply::wrong_sequence,
    Reply::extra_payload_byte,
    Reply::bad_header_check,
    Reply::silence,
    Reply::noise_before_sync,
    Reply::short_payload,
    Reply::oversized_payload,
    Reply::write_failure,
    Reply::block_write_failure,
};
constexpr size_t REPLY_KINDS = sizeof REPLIES / sizeof REPLIES[0];

class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t u8() { return at_ < size_ ? data_[at_++] : 0; }
    uint16_t u16() { return uint16_t(u8() | u8() << 8); }
    uint32_t u32() { return uint32_t(u16()) | uint32_t(u16()) << 16; }
    const uint8_t* rest() const { return data_ + at_; }
    size_t left() const { return size_ - at_; }
    void skip(size_t n) { at_ += n < left() ? n : left(); }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

size_t writes_seen = 0;
const DownloadEngine* running = nullptr;

// Where `entry` comes in the send order (2, 1, 0); 3 for none.
uint32_t send_position(uint32_t entry) { return entry == 2 ? 0 : entry == 1 ? 1 : entry == 0 ? 2 : 3; }

// The status as the run publishes it, checked to move only forward.
class StatusWatch {
public:
    void reset() { seen_ = false; }

    void look() {
        DownloadStatus now{};
        now.size = sizeof now;
        running->read_status(now);
        check(now.state == DOWNLOAD_STATE_RUNNING, "the status says running while the run goes on");
        check(now.segments_programmed <= 3 && now.bytes_done <= now.bytes_total, "the figures stay within the total");
        check(now.last_failure < DOWNLOAD_FAILURE_COUNT, "a known reason");
        if (seen_) {
            const DownloadStatus& was = last_;
            check(now.bytes_total == was.bytes_total, "the total stays");
            check(now.failed_attempts >= was.failed_attempts, "failed attempts only grow");
            check(now.segments_programmed >= was.segments_programmed, "programmed segments only grow");
            if (now.segment != DOWNLOAD_SEGMENT_NONE) {
                check(was.segment == DOWNLOAD_SEGMENT_NONE || send_position(now.segment) >= send_position(was.segment),
                      "the segment moves on in send order");
            } else {
                check(was.segment == DOWNLOAD_SEGMENT_NONE, "a segment once begun stays named while the run goes on");
            }
            if (now.segment == was.segment) {
                check(now.attempt >= was.attempt, "the attempt within a segment only grows");
                if (now.attempt == was.attempt) check(now.bytes_done >= was.bytes_done, "bytes done grow within an attempt");
            } else {
                check(now.attempt == 1, "a new segment starts at its first attempt");
            }
        }
        last_ = now;
        seen_ = true;
    }

private:
    bool seen_ = false;
    DownloadStatus last_{};
};

StatusWatch watch;

uint32_t watched_write(const uint8_t* data, uint32_t count) {
    ++writes_seen;
    watch.look();
    return FakeDevice::write(data, count);
}

uint32_t watched_read(uint8_t* buffer, uint32_t count, uint32_t* received) {
    watch.look();
    return FakeDevice::read(buffer, count, received);
}

Reply reply_for(uint8_t selector) { return selector < 0x80 ? Reply::ack : REPLIES[1 + selector % (REPLY_KINDS - 1)]; }

// What the device must hold at an entry's target after a successful run.
std::vector<uint8_t> expected_segment(const uint8_t* image, uint32_t entry, bool encrypted) {
    const uint32_t offset = le32(image + 28 + 8 * entry);
    const uint32_t length = le32(image + 32 + 8 * entry);
    std::vector<uint8_t> out(image + offset, image + offset + length);
    if (!encrypted) return out;
    AesDecryptSchedule* schedule = aes_new_decrypt_schedule(image + 56, 16);
    check(schedule != nullptr, "schedule for the oracle");
    std::vector<uint8_t> plain((size_t(length) + 15) / 16 * 16);
    for (size_t i = 0; i < plain.size(); i += 16) aes_decrypt_block(schedule, image + offset + i, plain.data() + i);
    aes_free_schedule(schedule);
    plain.resize(length);
    return plain;
}

uint32_t byte_sum(const std::vector<uint8_t>& bytes) {
    uint32_t sum = 0;
    for (uint8_t b : bytes) sum += b;
    return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    const uint8_t cipher_selector = in.u8();
    const uint16_t cipher_mode = cipher_selector < 0x80 ? 0 : cipher_selector < 0xF0 ? 4 : in.u16();
    const uint8_t key_selector = in.u8();
    const uint16_t key_length = key_selector < 0xC0 ? 16 : in.u16();
    const size_t image_size = in.u16() % MAX_IMAGE;
    const uint8_t flags = in.u8();
    const uint32_t length_skew = (flags & 1) ? in.u8() + 1u : 0;
    const bool stale_checksum = (flags & 2) != 0;
    const Reply default_reply = REPLIES[(flags >> 4) % REPLY_KINDS];

    uint32_t offsets[3];
    uint32_t lengths[3];
    for (int entry = 0; entry < 3; ++entry) {
        const uint8_t selector = in.u8();
        if (selector & 0x80) {
            offsets[entry] = in.u32();
            lengths[entry] = in.u32();
        } else {
            const uint32_t a = in.u16();
            const uint32_t b = in.u16();
            offsets[entry] = uint32_t(a % (image_size + 1));
            lengths[entry] = uint32_t(b % (image_size - offsets[entry] + 33));
        }
    }
    const size_t noise_length = in.u8();
    const std::vector<uint8_t> noise(in.rest(), in.rest() + (noise_length < in.left() ? noise_length : in.left()));
    in.skip(noise_length);
    const size_t script_length = in.u8();
    std::vector<Reply> script;
    for (size_t i = 0; i < script_length && in.left() > 0; ++i) script.push_back(reply_for(in.u8()));
    bool only_acknowledgements = default_reply == Reply::ack && noise.empty();
    for (Reply reply : script) only_acknowledgements = only_acknowledgements && reply == Reply::ack;

    std::unique_ptr<uint8_t[]> image(new uint8_t[image_size]);
    for (size_t i = 0; i < image_size; ++i) image[i] = i < in.left() ? in.rest()[i] : uint8_t(i * 131 + 7);
    if (image_size >= 56) {
        for (int entry = 0; entry < 3; ++entry) {
            put_le32_at(image.get() + 28 + 8 * entry, offsets[entry]);
            put_le32_at(image.get() + 32 + 8 * entry, lengths[entry]);
        }
        put_le16_at(image.get() + 52, cipher_mode);
        put_le16_at(image.get() + 54, key_length);
        seal_image(image.get(), image_size);
        if (length_skew != 0) {
            put_le32_at(image.get() + 4, uint32_t(image_size + length_skew));
            put_le32_at(image.get() + 8, image_sum(image.get(), image_size));
        }
        if (stale_checksum) image[8] ^= 0x01;
    }
    const bool accepted = model_run_accepts(image.get(), image_size);

    VirtualClock::reset(0xFFFFF000u);  // the tick count wraps during the download
    FakeDevice device;
    for (Reply reply : script) device.push(reply);
    device.set_default(default_reply);
    if (!noise.empty()) device.put_line(noise);
    DownloadEngine engine;
    device.attach(engine);
    engine.write_fn = watched_write;
    engine.read_fn = watched_read;
    writes_seen = 0;
    running = &engine;
    watch.reset();

    const uint32_t result = engine.run(image.get(), uint32_t(image_size));

    DownloadStatus end{};
    end.size = sizeof end;
    engine.read_status(end);
    check(end.state == DOWNLOAD_STATE_ENDED && end.result == result, "the status ends with the run's result");
    if (result == RESULT_OK) {
        check(end.segments_programmed == 3 && end.bytes_done == end.bytes_total && end.segment == DOWNLOAD_SEGMENT_NONE,
              "a successful run's status is complete");
    } else if (result == RESULT_DOWNLOAD_FAILED) {
        check(end.failed_attempts > 0 && end.last_failure != DOWNLOAD_FAILURE_NONE, "a failed run names its failure");
    }

    if (!accepted) {
        check(result == RESULT_INVALID_IMAGE, "a refused image yields RESULT_INVALID_IMAGE");
        check(writes_seen == 0, "a refused image is refused before anything is written");
        return 0;
    }
    check(result == RESULT_OK || result == RESULT_DOWNLOAD_FAILED, "a run of an accepted image");
    check(writes_seen > 0, "an accepted image is sent");
    if (only_acknowledgements) {
        check(result == RESULT_OK && end.failed_attempts == 0,
              "a device that acknowledges every request on a clean line is flashed at the first attempt");
    }
    if (result != RESULT_OK) return 0;

    check(VirtualClock::sleeps() == std::vector<uint32_t>({1000, 1000, 1000}), "three pauses of 1000 ms");
    if (!noise.empty()) return 0;
    const std::vector<ReceivedFrame> programs = device.programs();
    for (uint32_t entry = 0; entry < 3; ++entry) {
        const std::vector<uint8_t> expected = expected_segment(image.get(), entry, cipher_mode == 4);
        check(device.programmed(TARGET[entry]), "every segment is programmed");
        check(device.memory(TARGET[entry]) == expected, "the device holds the segment's bytes");
        // The last program command for this target is the acknowledged one.
        const ReceivedFrame* last = nullptr;
        for (const ReceivedFrame& frame : programs) {
            if (frame.target_address() == TARGET[entry]) last = &frame;
        }
        check(last != nullptr && last->checksum() == ~byte_sum(expected), "program checksum");
    }
    return 0;
}
