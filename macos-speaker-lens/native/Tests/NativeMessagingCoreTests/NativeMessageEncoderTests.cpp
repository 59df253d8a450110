/*
 * Pins the wire format the encoder produces, a four-byte little-endian length and then the payload
 * unchanged, and the size at which it refuses. Both tests use a limit of 65,536 bytes, one landing
 * exactly on it and the other one byte past it.
 */
#include "NativeMessagingCore/NativeMessageEncoder.h"

#include <gtest/gtest.h>

#include "NativeMessagingCore/NativeMessagingError.h"
#include "TestBytes.h"

namespace sablewick {
namespace {

using testing::bytes;

TEST(NativeMessageEncoderTests, PrefixesTheLittleEndianLength) {
  EXPECT_EQ(NativeMessageEncoder::frame(bytes("{}"), 65536),
            (std::vector<std::uint8_t>{0x02, 0x00, 0x00, 0x00, 0x7B, 0x7D}));
  // The encoder does not judge content: an empty payload is framed, though the decoder refuses
  // such a frame as invalid JSON.
  EXPECT_EQ(NativeMessageEncoder::frame({}, 65536), (std::vector<std::uint8_t>{0, 0, 0, 0}));

  // 65,536 is 0x00010000, so the lowest byte first gives 00 00 01 00.
  const std::vector<std::uint8_t> largest(65536, 'x');
  const std::vector<std::uint8_t> frame = NativeMessageEncoder::frame(largest, 65536);
  ASSERT_EQ(frame.size(), 65540u);
  EXPECT_EQ(std::vector<std::uint8_t>(frame.begin(), frame.begin() + 4),
            (std::vector<std::uint8_t>{0x00, 0x00, 0x01, 0x00}));
  EXPECT_TRUE(std::equal(largest.begin(), largest.end(), frame.begin() + 4));
}

TEST(NativeMessageEncoderTests, RefusesPayloadsOverTheLimit) {
  try {
    NativeMessageEncoder::frame(std::vector<std::uint8_t>(65537, 'x'), 65536);
    FAIL() << "a 65,537-byte payload was framed";
  } catch (const NativeMessagingError& error) {
    EXPECT_EQ(error.kind(), NativeMessagingError::Kind::frameTooLarge);
  }
}

}  // namespace
}  // namespace sablewick
