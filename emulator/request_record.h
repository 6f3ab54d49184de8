// One request as the emulator received it, judged and answered: a line of
// the request log.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace comflash::emulator {

struct RequestRecord {
    uint64_t index = 0;  // 0-based since start or reset
    uint8_t frame_type = 0;
    uint8_t command = 0;  // the command byte as sent, flags included
    uint8_t sequence = 0;
    uint16_t payload_length = 0;
    // Data block fields
    uint32_t segment_length = 0;
    uint32_t block_length = 0;
    // Program fields
    uint32_t target_address = 0;
    uint32_t length = 0;
    uint32_t checksum = 0;
    uint32_t trailing_address = 0;
    // Both
    uint32_t staging_address = 0;
    // What the device made of it: REPLY_ACK or a refusal code, before faults.
    uint8_t verdict = 0;
    // The reply as sent (after faults); replied is false when none went out.
    bool replied = false;
    uint8_t reply_code = 0;
    uint8_t reply_sequence = 0;
    std::string faults;  // the kinds applied, comma separated ("" for none)
    // Times (monotonic_us): first byte (the sync byte) arrived, whole frame
    // arrived (on a paced line: whole after its line time), the reply's first
    // byte started on the line and its last byte handed to the line (0 when none).
    uint64_t first_byte_us = 0;
    uint64_t received_us = 0;
    uint64_t reply_start_us = 0;
    uint64_t reply_us = 0;
};

// One JSON object, no newline: the line format of the request log file.
// Data blocks carry their three fields, program requests their six (flags
// first); a request that is neither carries only the common ones.
std::string to_json(const RequestRecord& record);

// Writes `records` to `path`, one JSON object a line. False, with the
// reason in *error (when given), when the file cannot be written.
bool write_request_log(const std::string& path, const std::vector<RequestRecord>& records,
                       std::string* error = nullptr);

}  // namespace comflash::emulator
