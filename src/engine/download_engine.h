// The one object on which every download runs. Its operations live with the
// subsystem that owns them: the reply reader and transfer commands in
// protocol/, the payload transform in crypto/, the segment loop here.
#pragma once

#include <cstdint>

namespace comflash {

struct AesDecryptSchedule;

// Reads up to `count` bytes within the channel's time-outs; callers judge a
// read by `*received` alone.
using ReadFn = uint32_t (*)(uint8_t* buffer, uint32_t count, uint32_t* received);
// Writes `count` bytes; returns `count` when all went out, otherwise 0.
using WriteFn = uint32_t (*)(const uint8_t* data, uint32_t count);
// Returns once every byte written has left the host (a write returns when the
// bytes are handed to the driver, which may still be sending them).
using DrainFn = void (*)();

constexpr uint32_t STATE_IDLE = 0;
constexpr uint32_t STATE_TRANSFERRING = 2;
constexpr uint32_t STATE_COMPLETE = 4;

constexpr uint32_t MAX_BLOCK_LENGTH = 1488;  // 93 whole cipher blocks
constexpr uint32_t SEGMENT_ATTEMPTS = 10;
constexpr uint32_t SEGMENT_PAUSE_MS = 1000;

class DownloadEngine {
public:
    DownloadEngine() : sequence(0), drain_fn(nullptr), reply_wait_started_ms(0) {}

    // Engine (engine/download_engine.cpp)
    uint32_t run(const uint8_t* image, uint32_t length);
    uint32_t download_segments(const uint8_t* image);
    bool send_segment(const uint8_t* source, uint32_t& checksum, uint32_t length, uint32_t& offset);

    // Reply reader (protocol/reply_reader.cpp)
    bool read_reply(uint8_t* destination, uint32_t capacity, uint32_t& length);
    void discard_stale_input();

    // Transfer commands (protocol/transfer_commands.cpp)
    bool send_data_block(uint32_t& checksum, uint32_t& offset, const uint8_t* block, uint32_t block_length,
                         uint32_t segment_length);
    bool send_program(uint32_t target_address, uint8_t flags, uint32_t checksum, uint32_t length,
                      uint32_t trailing_address);

    // Payload transform (crypto/payload_transform.cpp)
    uint32_t transform_payload(const uint8_t* source, uint8_t* destination, int32_t offset, int32_t length);
    uint32_t copy_payload(const uint8_t* source, uint8_t* destination, int32_t offset, int32_t length);
    uint32_t decrypt_payload(const uint8_t* source, uint8_t* destination, int32_t offset, int32_t length);

    uint32_t state;
    uint8_t sequence;
    uint16_t cipher_mode;
    AesDecryptSchedule* schedule;
    const uint8_t* key;
    uint16_t key_length;
    ReadFn read_fn;
    WriteFn write_fn;
    DrainFn drain_fn;  // used before a retry only; null: nothing to wait for
    uint32_t reply_wait_started_ms;  // when read_reply began to wait: the start of the reply deadline
};

}  // namespace comflash
