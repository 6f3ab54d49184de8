// The reply to a judged request, with the fault rules that match it
// applied: the bytes to send and how to send them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fault_rule.h"
#include "request_record.h"

namespace comflash::emulator {

// A rule and how many requests it has hit so far.
struct ActiveFault {
    FaultRule rule;
    uint32_t used = 0;
};

struct Reply {
    std::vector<uint8_t> bytes;  // noise, then the frame
    size_t sync_at = 0;
    bool send = true;
    bool close_line = false;
    uint32_t delay_ms = 0;
    uint32_t split_gap_ms = 0;
    uint32_t trickle_ms = 0;  // > 0: the bytes from trickle_from on go out one at a time, this far apart
    size_t trickle_from = 0;
};

// The reply to `record` (its verdict already given). Every rule in `faults`
// that matches the request is applied and counted; the kinds applied go to
// record.faults, the code and sequence sent to record.reply_code and
// record.reply_sequence.
Reply make_reply(std::vector<ActiveFault>& faults, RequestRecord& record);

}  // namespace comflash::emulator
