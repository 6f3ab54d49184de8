// The download engine: one run sends the image's three segments, last table
// entry first, each as data blocks and one program command, with up to
// SEGMENT_ATTEMPTS attempts per segment and a pause after each programmed one.
#include "engine/download_engine.h"

#include "comflash.h"
#include "crypto/aes128_decrypt.h"
#include "engine/image_format.h"
#include "platform/platform.h"
#include "platform/secure_wipe.h"
#include "protocol/frame.h"

namespace comflash {
namespace {

constexpr uint32_t TRAILING_ADDRESS = 0x08000000;

}  // namespace

uint32_t DownloadEngine::run(const uint8_t* image, uint32_t length) {
    // start_download made its download cancellable before the worker
    // started (and a cancel may be waiting already); a run of its own
    // becomes cancellable here.
    uint32_t idle = PHASE_IDLE;
    run_phase.compare_exchange_strong(idle, PHASE_RUNNING, std::memory_order_acq_rel);
    begin_status(image, length);
    return end_status(download_image(image, length));
}

uint32_t DownloadEngine::download_image(const uint8_t* image, uint32_t length) {
    const uint32_t validation = validate_image(image, length, nullptr);
    if (validation != RESULT_OK) return validation;

    // Everything that can refuse the image is settled before the first
    // request: an unsupported cipher, a segment (or key) outside the image,
    // or an encrypted image without a usable schedule.
    const uint16_t mode = load_le16(image + ImageHeader::CIPHER_MODE);
    if (mode != CIPHER_NONE && mode != CIPHER_AES128) return RESULT_INVALID_IMAGE;
    if (check_image_bounds(image) != RESULT_OK) return RESULT_INVALID_IMAGE;

    AesDecryptSchedule* made = nullptr;
    if (mode == CIPHER_AES128) {
        const uint16_t header_key_length = load_le16(image + ImageHeader::KEY_LENGTH);
        if (header_key_length != AES128_KEY_SIZE) return RESULT_INVALID_IMAGE;
        made = aes_new_decrypt_schedule(image + ImageHeader::KEY, header_key_length);
        if (made == nullptr) return RESULT_INVALID_IMAGE;
    }
    cipher_mode = mode;
    schedule = made;

    const uint32_t result = download_segments(image);

    if (made != nullptr) {
        aes_free_schedule(made);
        schedule = nullptr;
    }
    return result;
}

uint32_t DownloadEngine::download_segments(const uint8_t* image) {
    sequence = 0;
    for (uint32_t position = 0; position < SEGMENT_COUNT; ++position) {
        const uint32_t entry = SEND_ORDER[position];
        // FLAG_MORE_SEGMENTS marks every program command after which another segment follows.
        const uint8_t flags = position + 1 < SEGMENT_COUNT ? FLAG_MORE_SEGMENTS : 0;
        bool programmed = false;
        for (uint32_t attempt = 0; attempt < SEGMENT_ATTEMPTS && !programmed; ++attempt) {
            // A cancel that came during the pause or the wait for stale
            // input ends the download before the next attempt sends anything.
            if (cancel_requested()) return RESULT_DOWNLOAD_FAILED;
            // Every attempt starts the segment again from its first byte.
            uint32_t checksum = 0;
            uint32_t offset = 0;
            state = STATE_TRANSFERRING;
            begin_attempt(entry, attempt + 1);
            const SegmentEntry segment = segment_entry(image, entry);
            programmed = send_segment(image + segment.segment_offset, checksum, segment.segment_length, offset) &&
                         send_program(SEGMENT_TARGET[entry], flags, checksum, offset, TRAILING_ADDRESS);
            if (programmed) {
                note_programmed(segment.segment_length);
                // The real pause ends early on a cancel (platform/).
                platform_sleep_ms(SEGMENT_PAUSE_MS);
            } else {
                // Every later attempt on a port whose device has gone would
                // fail too: the download ends now and says why.
                if (port_lost()) failure = DOWNLOAD_FAILURE_PORT_LOST;
                note_failed_attempt();
                if (failure == DOWNLOAD_FAILURE_CANCELLED || failure == DOWNLOAD_FAILURE_PORT_LOST) {
                    return RESULT_DOWNLOAD_FAILED;
                }
                // However many requests the attempt sent, the next one reuses
                // the number of the request that failed.
                sequence = uint8_t(sequence - 1);
                if (attempt + 1 < SEGMENT_ATTEMPTS && !cancel_requested()) discard_stale_input();
            }
        }
        if (!programmed) return RESULT_DOWNLOAD_FAILED;
    }
    return RESULT_OK;
}

bool DownloadEngine::send_segment(const uint8_t* source, uint32_t& checksum, uint32_t length, uint32_t& offset) {
    uint8_t block[MAX_BLOCK_LENGTH];
    bool sent = true;
    for (;;) {
        const uint32_t remaining = length - offset;
        const uint32_t block_length = remaining < MAX_BLOCK_LENGTH ? remaining : MAX_BLOCK_LENGTH;
        // Within a run this cannot fail: the cipher and the image's bounds were checked before the first block.
        transform_payload(source, block, 0, int32_t(block_length));
        source += block_length;
        if (block_length > 0) {
            if (!send_data_block(checksum, offset, block, block_length, length)) {
                sent = false;
                break;
            }
            note_block_acknowledged(offset);
        }
        if (offset >= length) break;
    }
    // Decrypted bytes must not outlive the attempt.
    secure_wipe(block, sizeof block);
    if (!sent) return false;
    state = STATE_COMPLETE;
    checksum = ~checksum;
    return true;
}

}  // namespace comflash
