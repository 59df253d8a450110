/*
 * Feeds JSONLineDecoder chunks that split, join or overfill lines, and checks which lines come out
 * and which error is raised. The decoder keeps unfinished input between calls, so the order of the
 * calls within a test matters.
 */
#include "NativeMessagingCore/JSONLineDecoder.h"

#include <gtest/gtest.h>

#include "NativeMessagingCore/NativeMessagingError.h"
#include "TestBytes.h"

namespace sablewick {
namespace {

using testing::bytes;
using testing::texts;
using Kind = NativeMessagingError::Kind;
using Strings = std::vector<std::string>;

// The lines append returns are discarded, so nothing here means only that the chunk was accepted.
// Exceptions of other types pass through and fail the test.
std::optional<Kind> errorOf(JSONLineDecoder& decoder, std::string_view chunk) {
  try {
    decoder.append(bytes(chunk));
  } catch (const NativeMessagingError& error) {
    return error.kind();
  }
  return std::nullopt;
}

TEST(JSONLineDecoderTests, ReturnsLinesOnceTheirLineFeedArrives) {
  JSONLineDecoder decoder(65536);
  EXPECT_TRUE(decoder.append(bytes(R"({"a":1})")).empty());
  EXPECT_EQ(texts(decoder.append(bytes("\n"))), Strings{R"({"a":1})"});

  // One chunk completes two lines and starts a third, which then grows byte by byte without output
  // until its line feed.
  EXPECT_EQ(texts(decoder.append(bytes("{}\n[1]\n{\"b\""))), (Strings{"{}", "[1]"}));
  for (char c : std::string_view(":2}")) ASSERT_TRUE(decoder.append(bytes(std::string(1, c))).empty());
  EXPECT_EQ(texts(decoder.append(bytes("\n"))), Strings{"{\"b\":2}"});
}

TEST(JSONLineDecoderTests, KeepsACarriageReturnInTheLine) {
  JSONLineDecoder decoder(65536);
  // JSON treats a carriage return as white space, so the line still parses.
  EXPECT_EQ(texts(decoder.append(bytes("{\"a\":1}\r\n"))), Strings{"{\"a\":1}\r"});
}

TEST(JSONLineDecoderTests, RefusesEmptyLinesAndLinesThatAreNotAJSONObjectOrArray) {
  const std::string invalidChunks[] = {"\n", "{}\n\n", "42\n", "\"text\"\n", "{\n", "[1] x\n"};
  for (const std::string& chunk : invalidChunks) {
    SCOPED_TRACE(chunk);
    // A new decoder for each chunk keeps leftovers of one case out of the next.
    JSONLineDecoder decoder(65536);
    EXPECT_EQ(errorOf(decoder, chunk), Kind::invalidJSON);
  }
}

TEST(JSONLineDecoderTests, DropsARefusedLineAndTheCallsEarlierLines) {
  JSONLineDecoder decoder(65536);
  EXPECT_EQ(errorOf(decoder, "{}\n42\n[1]\n"), Kind::invalidJSON);
  // "{}" is lost with the failed call, "42" has left the buffer, "[1]" is next.
  EXPECT_EQ(texts(decoder.append({})), Strings{"[1]"});
}

TEST(JSONLineDecoderTests, AcceptsLinesOfMaxBytesAndRefusesLongerOnes) {
  const std::string largest = testing::jsonArrayOfSize(65536);
  JSONLineDecoder decoder(65536);
  // The line feed is not counted: 65,537 bytes go in and the line of 65,536 is accepted.
  EXPECT_EQ(texts(decoder.append(bytes(largest + "\n"))), Strings{largest});

  // Waiting for a line feed past the limit is refused as soon as the limit is passed.
  JSONLineDecoder waiting(65536);
  // Blanks alone are not valid JSON, yet they raise no error while the line is unfinished and
  // within the limit.
  EXPECT_EQ(errorOf(waiting, std::string(65536, ' ')), std::nullopt);
  EXPECT_EQ(errorOf(waiting, " "), Kind::frameTooLarge);

  JSONLineDecoder complete(65536);
  EXPECT_EQ(errorOf(complete, testing::jsonArrayOfSize(65537) + "\n"), Kind::frameTooLarge);

  JSONLineDecoder afterALine(65536);
  std::string lineThenTooMuch = "{}\n";
  // The complete line in front does not help the unfinished rest, which is one byte over the
  // limit.
  lineThenTooMuch.append(65537, ' ');
  EXPECT_EQ(errorOf(afterALine, lineThenTooMuch), Kind::frameTooLarge);
}

}  // namespace
}  // namespace sablewick
