#include "NativeMessagingCore/NativeMessageDecoder.h"

#include <gtest/gtest.h>

#include "NativeMessagingCore/NativeMessagingError.h"
#include "TestBytes.h"

namespace sablewick {
namespace {

using testing::bytes;
using testing::frameBytes;
using testing::texts;
using Kind = NativeMessagingError::Kind;
using Strings = std::vector<std::string>;

// The kind of error `append` throws for `chunk`, or nothing when it throws none.
std::optional<Kind> errorOf(NativeMessageDecoder& decoder, const std::vector<std::uint8_t>& chunk) {
  try {
    decoder.append(chunk);
  } catch (const NativeMessagingError& error) {
    return error.kind();
  }
  return std::nullopt;
}

TEST(NativeMessageDecoderTests, YieldsAFrameFedByteByByteOnlyAtItsLastByte) {
  NativeMessageDecoder decoder(65536);
  const std::vector<std::uint8_t> frame = frameBytes(R"({"speaker":"Ada"})");
  for (std::size_t at = 0; at + 1 < frame.size(); ++at) {
    ASSERT_TRUE(decoder.append(std::vector<std::uint8_t>{frame[at]}).empty()) << "at byte " << at;
  }
  EXPECT_EQ(texts(decoder.append(std::vector<std::uint8_t>{frame.back()})), Strings{R"({"speaker":"Ada"})"});
}

TEST(NativeMessageDecoderTests, KeepsAnIncompleteFrameForTheCallThatCompletesIt) {
  NativeMessageDecoder decoder(65536);
  const std::string third = testing::frameText("{\"a\":\n1}");  // a line feed inside
  const std::string chunk = testing::frameText("{}") + testing::frameText("[1,2]");

  EXPECT_EQ(texts(decoder.append(bytes(chunk + third.substr(0, 6)))), (Strings{"{}", "[1,2]"}));
  EXPECT_EQ(texts(decoder.append(bytes(third.substr(6)))), Strings{"{\"a\":\n1}"});
}

TEST(NativeMessageDecoderTests, AcceptsExactlyMaxBytesAndRefusesALongerHeaderAtOnce) {
  NativeMessageDecoder largest(65536);
  EXPECT_EQ(largest.append(frameBytes(testing::jsonArrayOfSize(65536))).size(), 1u);

  // 65,537 declared: refused on the fourth header byte, before any payload.
  NativeMessageDecoder decoder(65536);
  EXPECT_TRUE(decoder.append(std::vector<std::uint8_t>{0x01, 0x00, 0x01}).empty());
  EXPECT_EQ(errorOf(decoder, {0x00}), Kind::frameTooLarge);
  // The frame stays at the front: the decoder keeps refusing.
  EXPECT_EQ(errorOf(decoder, {}), Kind::frameTooLarge);
}

TEST(NativeMessageDecoderTests, RefusesPayloadsThatAreNotAJSONObjectOrArray) {
  const std::string invalidPayloads[] = {
      "",             // a zero-length frame
      "42",           // top-level scalars
      "\"text\"",     //
      "null",         //
      "{\"a\":",      // malformed
      "[1,]",         //
      "{} []",        // two documents
      "[\"\xC3\"]",   // not UTF-8
      "// c\n{}",     // comments are not JSON
  };
  for (const std::string& payload : invalidPayloads) {
    SCOPED_TRACE(payload);
    NativeMessageDecoder decoder(65536);
    EXPECT_EQ(errorOf(decoder, frameBytes(payload)), Kind::invalidJSON);
  }
}

TEST(NativeMessageDecoderTests, LosesTheCallsEarlierPayloadsWhenAFrameIsRefused) {
  NativeMessageDecoder decoder(65536);
  EXPECT_EQ(errorOf(decoder, bytes(testing::frameText("{}") + testing::frameText("42"))),
            Kind::invalidJSON);
  // "{}" has left the buffer; the refused frame is still in front.
  EXPECT_EQ(errorOf(decoder, {}), Kind::invalidJSON);
}

}  // namespace
}  // namespace sablewick
