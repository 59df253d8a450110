#include "Foundation/JSONWriter.h"

#include <gtest/gtest.h>

namespace {

using platform::JSONWriter;

TEST(JSONWriterTests, EscapesStringsAsThePlatformEncoder) {
  struct Case {
    std::string input;
    bool escapesSlashes;
    std::string expected;
  };
  const Case cases[] = {
      {"owner/model", true, R"("owner\/model")"},
      {"owner/model", false, R"("owner/model")"},
      {"say \"hi\" \\ bye", true, R"("say \"hi\" \\ bye")"},
      {"\b\f\n\r\t", true, R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), true, R"("\u0000\u0001\u001f")"},
      {"\x7f", true, "\"\x7f\""},
      {"caf\xC3\xA9 \xE2\x96\x81word", true, "\"caf\xC3\xA9 \xE2\x96\x81word\""},
      {"", true, R"("")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    JSONWriter json(JSONWriter::Options{.escapesSlashes = c.escapesSlashes});
    json.string(c.input);
    EXPECT_EQ(json.text(), c.expected);
    JSONWriter keyed(JSONWriter::Options{.escapesSlashes = c.escapesSlashes});
    keyed.beginObject().key(c.input).null().endObject();
    EXPECT_EQ(keyed.text(), "{" + c.expected + ":null}");
  }
}

TEST(JSONWriterTests, WritesMembersInTheOrderGiven) {
  JSONWriter json;
  json.beginObject().key("segments").beginArray();
  json.beginObject().key("clusterId").string("c1").key("startMs").number("0");
  json.key("endMs").number("1500").endObject();
  json.beginArray().endArray().beginObject().endObject();
  json.endArray().key("modelId").string("a/b").key("ok").boolean(true).key("x").boolean(false);
  json.endObject();
  EXPECT_EQ(json.text(),
            R"({"segments":[{"clusterId":"c1","startMs":0,"endMs":1500},[],{}],)"
            R"("modelId":"a\/b","ok":true,"x":false})");
}

TEST(JSONWriterTests, PrettyPrintsWithTwoSpaceIndentation) {
  JSONWriter json(JSONWriter::Options{.prettyPrinted = true});
  json.beginObject().key("mel_features").beginArray().number("1.5").number("2.0").endArray();
  json.key("count").number("2").key("empty").beginArray().endArray().endObject();
  EXPECT_EQ(json.text(),
            "{\n  \"mel_features\" : [\n    1.5,\n    2.0\n  ],\n  \"count\" : 2,\n"
            "  \"empty\" : []\n}");
}

}  // namespace
