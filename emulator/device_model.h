// The device itself, apart from its line: it judges each whole request
// frame by the rules of the two transfer commands, stages data blocks at
// STAGING_BASE + offset, and programs the staged bytes at a program
// request's target address when its checksum (the complement of the byte sum
// of the staged bytes) matches. Every field of every request is checked; a
// request that breaks a rule gets one of the refusal codes, never REPLY_ACK.
// Not thread-safe: its owner serialises the calls.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "device_frame.h"
#include "request_record.h"

namespace comflash::emulator {

class DeviceModel {
public:
    // Fills the request fields of *record from `frame` (a whole frame, header
    // included) and acts on it; returns REPLY_ACK or the refusal code.
    uint8_t judge(const std::vector<uint8_t>& frame, RequestRecord& record);
    // Forgets memory, staging, completed downloads and the sequence history.
    void reset() { *this = DeviceModel(); }

    // Programmed memory per target address.
    const std::map<uint32_t, std::vector<uint8_t>>& memory() const { return memory_; }
    // Program requests without FLAG_MORE_SEGMENTS that were acknowledged.
    uint64_t downloads_completed() const { return downloads_completed_; }

private:
    struct Staging {
        std::vector<uint8_t> bytes;
        uint32_t segment_length = 0;
        bool active = false;
    };

    bool sequence_acceptable(uint8_t sequence) const;
    uint8_t stage_block(const uint8_t* block, const RequestRecord& record);
    uint8_t program(const RequestRecord& record);

    std::map<uint32_t, std::vector<uint8_t>> memory_;
    Staging staging_;
    uint64_t downloads_completed_ = 0;
    bool have_last_sequence_ = false;
    uint8_t last_sequence_ = 0;
};

}  // namespace comflash::emulator
