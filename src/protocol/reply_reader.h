// The reply reader, and the wait that keeps a retry from reading the reply
// meant for the request it repeats.
#pragma once

#include <cstdint>

#include "protocol/link.h"

namespace comflash::protocol {

// Reads one reply frame into `destination` (`capacity` bytes): true when a
// whole frame with a matching header check arrived, `length` then holding its
// payload length. False otherwise, with the reason in `link.failure`.
// The reply's deadline counts from `request_gone_ms` (platform_tick_ms time),
// when the request's last byte had gone out: the hunt may begin before it.
bool read_reply(const Link& link, uint32_t request_gone_ms, uint8_t* destination, uint32_t capacity,
                uint32_t& length);

// Before a retry: waits until the failed request has left the host, then
// drops input until the line has been silent past that request's reply deadline.
void discard_stale_input(const Link& link);

}  // namespace comflash::protocol
