// The engine's members for the protocol's and the crypto's steps: each hands
// the step the engine's own channel, sequence number, failure reason and
// cipher, and the transfer commands settle the transfer state by their outcome.
#include "comflash.h"
#include "crypto/payload_transform.h"
#include "engine/download_engine.h"
#include "protocol/reply_reader.h"
#include "protocol/transfer_commands.h"

namespace comflash {
namespace {

// A port that has gone stops the request the way a cancel does; the engine
// then names the reason (download_engine.cpp).
bool engine_must_stop(const void* engine) { return static_cast<const DownloadEngine*>(engine)->must_stop(); }

// A failed request leaves STATE_IDLE; an acknowledged one `acknowledged_state`.
bool settle_state(uint32_t& state, bool acknowledged, uint32_t acknowledged_state) {
    state = acknowledged ? acknowledged_state : STATE_IDLE;
    return acknowledged;
}

}  // namespace

protocol::Link DownloadEngine::link() {
    return {read_fn, write_fn, drain_fn, sent_fn, engine_must_stop, this, sequence, failure, reply_wait_started_ms};
}

bool DownloadEngine::read_reply(uint32_t request_gone_ms, uint8_t* destination, uint32_t capacity, uint32_t& length) {
    return protocol::read_reply(link(), request_gone_ms, destination, capacity, length);
}

void DownloadEngine::discard_stale_input() { protocol::discard_stale_input(link()); }

bool DownloadEngine::send_data_block(uint32_t& checksum, uint32_t& offset, const uint8_t* block, uint32_t block_length,
                                     uint32_t segment_length) {
    return settle_state(state, protocol::send_data_block(link(), checksum, offset, block, block_length, segment_length),
                        STATE_TRANSFERRING);
}

bool DownloadEngine::send_program(uint32_t target_address, uint8_t flags, uint32_t checksum, uint32_t length,
                                  uint32_t trailing_address) {
    return settle_state(state,
                        protocol::send_program(link(), target_address, flags, checksum, length, trailing_address),
                        STATE_COMPLETE);
}

uint32_t DownloadEngine::transform_payload(const uint8_t* source, uint8_t* destination, int32_t offset,
                                           int32_t length) {
    return crypto::transform_payload(cipher_mode, schedule, source, destination, MAX_BLOCK_LENGTH, offset, length);
}

uint32_t DownloadEngine::copy_payload(const uint8_t* source, uint8_t* destination, int32_t offset, int32_t length) {
    return crypto::copy_payload(source, destination, MAX_BLOCK_LENGTH, offset, length);
}

uint32_t DownloadEngine::decrypt_payload(const uint8_t* source, uint8_t* destination, int32_t offset, int32_t length) {
    return crypto::decrypt_payload(schedule, source, destination, MAX_BLOCK_LENGTH, offset, length);
}

}  // namespace comflash
