/*
 * Checks the JSON codec for synthetic accessibility trees in both directions. Text is decoded into
 * a fixture whose windows are nodes read through the same ax accessors for role, title and
 * children, and then encoded back to compare with the input. Malformed documents must end in a
 * MeetingSpeakerDecodingError of a given kind, and a deep but legal tree must still decode.
 */
#include <gtest/gtest.h>

#include <string>

#include "SpeakerLens/MeetingSpeakerDecodingError.h"
#include "SpeakerLens/SyntheticFixture.h"

namespace sablewick {
namespace {

using Kind = MeetingSpeakerDecodingError::Kind;

TEST(SyntheticFixtureTests, DecodesNodesWithAbsentAndNullAttributes) {
  const auto fixture = SyntheticFixture::decode(R"({"windows":[
      {},
      {"role":"AXWindow","title":null,"value":"v","description":"d","identifier":"id",
       "domClassList":["a","b"],"ignored":{"x":[1]},"children":[{"title":"first"},{"title":"second"}]},
      {"domClassList":null,"children":null}]})");

  ASSERT_EQ(fixture.windows.size(), 3u);
  // An empty object is a legal node: absent text attributes read as nullopt, absent lists as
  // empty, and no bytes are counted.
  const SyntheticAXNode& empty = *fixture.windows[0];
  EXPECT_EQ(empty.axRole(), std::nullopt);
  EXPECT_EQ(empty.axTitle(), std::nullopt);
  EXPECT_EQ(empty.axValue(), std::nullopt);
  EXPECT_EQ(empty.axDescription(), std::nullopt);
  EXPECT_EQ(empty.axIdentifier(), std::nullopt);
  EXPECT_TRUE(empty.axDOMClassList().empty());
  EXPECT_TRUE(empty.axChildren().empty());
  EXPECT_EQ(axTextByteCount(empty), 0);

  const SyntheticAXNode& window = *fixture.windows[1];
  EXPECT_EQ(window.axRole(), "AXWindow");
  EXPECT_EQ(window.axTitle(), std::nullopt);
  EXPECT_EQ(window.axIdentifier(), "id");
  EXPECT_EQ(window.axDOMClassList(), (std::vector<std::string>{"a", "b"}));
  const auto children = window.axChildren();
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(children[0]->axTitle(), "first");
  EXPECT_EQ(children[1]->axTitle(), "second");
  // "AXWindow" + "v" + "d" + "id" + "a" + "b"
  EXPECT_EQ(axTextByteCount(window), 8 + 1 + 1 + 2 + 1 + 1);

  // A null list reads like an absent one, just as the null title above does.
  EXPECT_TRUE(fixture.windows[2]->axDOMClassList().empty());
  EXPECT_TRUE(fixture.windows[2]->axChildren().empty());
  EXPECT_TRUE(SyntheticFixture::decode(R"({"windows":[]})").windows.empty());
}

TEST(SyntheticFixtureTests, EncodingKeepsAttributesAndChildOrder) {
  // Compared byte for byte below, so this text must already be in the encoder's form: its key
  // order, slashes escaped as \/, missing text attributes left out, and both lists written even
  // when empty.
  const std::string json =
      R"({"windows":[{"role":"AXWindow","domClassList":[],"children":[)"
      R"({"title":"a\/b","value":"","domClassList":["x"],"children":[]},)"
      R"({"description":"second","identifier":"id","domClassList":[],"children":[]}]}]})";
  const auto fixture = SyntheticFixture::decode(json);
  EXPECT_EQ(encodeJSON(fixture), json);
  EXPECT_EQ(SyntheticFixture::decode(encodeJSON(fixture)), fixture);

  // An empty string is a value and survives the round trip, while the missing title stays nullopt
  // and is not written.
  const auto node = SyntheticAXNode::decode(R"({"value":"","children":[{}]})");
  EXPECT_EQ(node.axValue(), "");
  EXPECT_EQ(node.axTitle(), std::nullopt);
  EXPECT_EQ(encodeJSON(node),
            R"({"value":"","domClassList":[],"children":[{"domClassList":[],"children":[]}]})");
}

TEST(SyntheticFixtureTests, FailsOnAnyWrongValue) {
  // Brackets nest 602 deep here: the object, the windows array and 600 more. The expected kind is
  // dataCorrupted, not the typeMismatch an array in place of a window would otherwise suggest.
  const std::string deep =
      std::string(R"({"windows":[)") + std::string(600, '[') + std::string(600, ']') + "]}";
  struct Case {
    const char* name;
    std::string json;
    Kind kind;
  };
  // A wrong type gives typeMismatch, a null where a value is required gives valueNotFound. The
  // out-of-range number sits under an ignored key and still fails, so unknown keys must hold valid
  // JSON too.
  const Case cases[] = {
      {"no windows", R"({"window":[]})", Kind::keyNotFound},
      {"null windows", R"({"windows":null})", Kind::valueNotFound},
      {"object windows", R"({"windows":{}})", Kind::typeMismatch},
      {"array document", R"([{"windows":[]}])", Kind::typeMismatch},
      {"not JSON", R"({"windows":[})", Kind::dataCorrupted},
      {"number out of range", R"({"windows":[{"extra":-1e400}]})", Kind::dataCorrupted},
      {"number role", R"({"windows":[{"role":1}]})", Kind::typeMismatch},
      {"string class list", R"({"windows":[{"domClassList":"a b"}]})", Kind::typeMismatch},
      {"number class", R"({"windows":[{"domClassList":["a",2]}]})", Kind::typeMismatch},
      {"null class", R"({"windows":[{"domClassList":[null]}]})", Kind::valueNotFound},
      {"deep wrong child", R"({"windows":[{"children":[{"children":[{"title":false}]}]}]})",
       Kind::typeMismatch},
      {"null child", R"({"windows":[{"children":[null]}]})", Kind::valueNotFound},
      {"string window", R"({"windows":["AXWindow"]})", Kind::typeMismatch},
      {"nested beyond 512 levels", deep, Kind::dataCorrupted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      SyntheticFixture::decode(c.json);
      // Reached only when decode returns without throwing.
      ADD_FAILURE() << "decoded";
    } catch (const MeetingSpeakerDecodingError& error) {
      EXPECT_EQ(error.kind(), c.kind) << error.codingPath() << ": " << error.debugDescription();
    }
  }
}

TEST(SyntheticFixtureTests, DecodesTreesUpToTheNestingLimit) {
  // Each level of nodes is two levels of JSON (the node and its "children"), below the document
  // object and its "windows" array.
  std::string json = R"({"windows":[)";
  // 254 nodes make 2 + 2 * 254 = 510 levels of JSON, just under 512.
  const int levels = 254;
  for (int level = 0; level < levels; ++level) json += R"({"children":[)";
  for (int level = 0; level < levels; ++level) json += "]}";
  json += "]}";
  auto fixture = SyntheticFixture::decode(json);
  int depth = 0;
  for (auto node = fixture.windows[0]->axChildren(); !node.empty(); node = node[0]->axChildren()) {
    ++depth;
  }
  // The walk starts at the first window's children and the innermost node has none, so it counts
  // 253 steps for 254 nodes.
  EXPECT_EQ(depth, levels - 1);
}

}  // namespace
}  // namespace sablewick
