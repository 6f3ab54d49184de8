// The two transfer commands: stage a data block, program a staged segment.
// Each returns true when the device acknowledged the request, and steps
// `link.sequence` once per request it builds.
#pragma once

#include <cstdint>

#include "protocol/link.h"

namespace comflash::protocol {

// Adds the block's bytes to `checksum`, sends the block to be staged at
// `offset` within its segment, and on acknowledgement raises `offset` by `block_length`.
bool send_data_block(const Link& link, uint32_t& checksum, uint32_t& offset, const uint8_t* block,
                     uint32_t block_length, uint32_t segment_length);

// Asks the device to program the `length` staged bytes at `target_address`.
bool send_program(const Link& link, uint32_t target_address, uint8_t flags, uint32_t checksum, uint32_t length,
                  uint32_t trailing_address);

}  // namespace comflash::protocol
