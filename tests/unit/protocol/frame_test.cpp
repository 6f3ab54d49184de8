// The frame helpers: the little-endian writers and the request header with its check byte.
#include "protocol/frame.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace comflash {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Bytes = std::vector<uint8_t>;

TEST(LittleEndianWriters, StoreLowByteFirstAtAnyAddressAndNothingElse) {
    uint8_t buffer[8];
    for (uint8_t& b : buffer) b = 0xCC;
    put_le16(buffer + 1, 1500);
    EXPECT_THAT(buffer, ElementsAre(0xCC, 0xDC, 0x05, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC));

    for (uint8_t& b : buffer) b = 0xCC;
    put_le32(buffer + 3, 0x04000000);
    EXPECT_THAT(buffer, ElementsAre(0xCC, 0xCC, 0xCC, 0x00, 0x00, 0x00, 0x04, 0xCC));

    // Four different bytes, so a swap of any two would show. The buffer is not refilled here,
    // which is why only the four written bytes are compared.
    put_le32(buffer + 1, 0x12345678);
    EXPECT_THAT(Bytes(buffer + 1, buffer + 5), ElementsAre(0x78, 0x56, 0x34, 0x12));
}

// The last byte is the complement of the sum of bytes 1 to 6: for 1500 (0x05DC), 0x02 + 0xDC +
// 0x05 = 0xE3, which gives 0x1C.
TEST(RequestHeader, MatchesTheKnownHeaders) {
    const struct {
        uint16_t payload_length;
        Bytes header;
    } cases[] = {
        {1500, {0xA5, 0x02, 0x00, 0x00, 0x00, 0xDC, 0x05, 0x1C}},  // a 1488-byte data block
        {36, {0xA5, 0x02, 0x00, 0x00, 0x00, 0x24, 0x00, 0xD9}},    // a 24-byte data block
        {22, {0xA5, 0x02, 0x00, 0x00, 0x00, 0x16, 0x00, 0xE7}},    // every program command
        {0, {0xA5, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFD}},
    };
    for (const auto& c : cases) {
        uint8_t header[8] = {};
        put_request_header(header, c.payload_length);
        EXPECT_THAT(header, ElementsAreArray(c.header)) << "payload length " << c.payload_length;
    }
}

}  // namespace
}  // namespace comflash
