/*
 * Checks that a JSON file of any top-level kind is read, and that malformed, too deep or too large
 * text is refused with a distinct error code for size.
 */
#include "Shared/JsonDocumentFile.h"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "Foundation/Error.h"
#include "Foundation/JSONCoding.h"
#include "TemporaryDirectory.h"

namespace {

using sonarelle::readJsonDocumentFile;

class JsonDocumentFileTests : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& text) {
    const auto path = directory_.path() / "document.json";
    // The temporary stream closes at the end of the statement, so the text is on disk before it is
    // read.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  long thrownCode(const std::string& text, std::size_t limit = 1024 * 1024) {
    try {
      readJsonDocumentFile(write(text), limit);
    } catch (const platform::Error& error) {
      return error.code();
    }
    // Zero stands for "nothing was thrown".
    return 0;
  }
  platform::testing::TemporaryDirectory directory_;
};

TEST_F(JsonDocumentFileTests, ReadsAnyDocumentAndRefusesCorruptDeepOrLargeText) {
  EXPECT_EQ(readJsonDocumentFile(write(R"({"a": [1, 2]})"), 64)["a"][1], 2);
  EXPECT_TRUE(readJsonDocumentFile(write("[]"), 64).is_array());

  const long corrupt = platform::jsonReadCorruptError().code();
  EXPECT_EQ(thrownCode("not json"), corrupt);
  // Valid in syntax, but too large for a double.
  EXPECT_EQ(thrownCode("1e999"), corrupt);
  EXPECT_EQ(thrownCode(std::string(600, '[') + std::string(600, ']')), corrupt);
  // The text is 8 bytes long against a limit of 4.
  EXPECT_EQ(thrownCode(R"({"a": 1})", 4), platform::CocoaError::fileReadTooLarge);
}

}  // namespace
