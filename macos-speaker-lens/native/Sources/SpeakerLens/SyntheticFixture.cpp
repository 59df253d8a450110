/*
 * Turns fixture JSON into trees of shared immutable nodes and writes such trees back. Decoding has
 * two stages: the text is first parsed into a document with a nesting limit, then decodeNode walks
 * that document recursively, passing along a path that names the place of a failure. The first
 * failure throws, so no partial tree is returned. Writing and comparing recurse through the
 * children in the same way.
 */
#include "SpeakerLens/SyntheticFixture.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "Foundation/JSONWriter.h"
#include "SpeakerLens/MeetingSpeakerDecodingError.h"

namespace sablewick {
namespace {

using nlohmann::json;
using Kind = MeetingSpeakerDecodingError::Kind;

// The platform decoder refuses deeper documents; it also keeps decoding, which recurses per
// level, off the end of the stack.
constexpr int kMaxNestingDepth = 512;

// Not derived from json::exception, so the depth failure reaches its own handler and keeps its own
// message.
struct TooDeeplyNested {};

// Both parser failures leave here as dataCorrupted with an empty path, since no node has been
// reached yet.
json parseDocument(std::string_view text) {
  auto limitDepth = [](int depth, json::parse_event_t event, json&) {
    const bool opens =
        event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
    // The parser reports a container's start with the number of containers already open. The
    // outermost has depth 0, so the 512th opens at 511 and is accepted, and the 513th opens at 512
    // and throws.
    if (opens && depth >= kMaxNestingDepth) throw TooDeeplyNested{};
    // Returning true keeps the value; false would make the parser discard it.
    return true;
  };
  try {
    return json::parse(text, limitDepth);
  } catch (const json::exception& error) {
    throw MeetingSpeakerDecodingError(
        Kind::dataCorrupted, "", std::string("The given data was not valid JSON. ") + error.what());
  } catch (const TooDeeplyNested&) {
    throw MeetingSpeakerDecodingError(Kind::dataCorrupted, "",
                                      "Too many nested arrays or dictionaries.");
  }
}

// Requires the exact type and converts nothing. A default value of the wanted type is built only
// to get its name, as in "Expected array but found string."
void requireType(const json& value, json::value_t type, const std::string& path) {
  if (value.type() == type) return;
  throw MeetingSpeakerDecodingError(
      Kind::typeMismatch, path,
      std::string("Expected ") + json(type).type_name() + " but found " + value.type_name() + ".");
}

// The member `key` of `object`, or null when it is absent or null.
const json* presentMember(const json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return nullptr;
  // Points into the document, so it is valid only while that document lives.
  return &*found;
}

std::optional<std::string> optionalString(const json& object, const char* key,
                                          const std::string& path) {
  const json* value = presentMember(object, key);
  if (!value) return std::nullopt;
  // The path grows by one key, so a numeric title in the first window is reported at
  // "windows[0].title". An empty string passes and stays distinct from an absent one.
  requireType(*value, json::value_t::string, path + "." + key);
  return value->get<std::string>();
}

SyntheticAXNode decodeNode(const json& value, const std::string& path) {
  // Tested before the type check so that a null node is reported as a missing value, not as a type
  // mismatch. A null in a children array therefore fails, while a null "children" member counts as
  // absent.
  if (value.is_null()) {
    throw MeetingSpeakerDecodingError(Kind::valueNotFound, path, "Expected a node but found null.");
  }
  requireType(value, json::value_t::object, path);
  SyntheticAXNode node;
  node.role = optionalString(value, "role", path);
  node.title = optionalString(value, "title", path);
  node.value = optionalString(value, "value", path);
  node.description = optionalString(value, "description", path);
  node.identifier = optionalString(value, "identifier", path);
  // An absent or null list leaves the node's list empty, the same result as an empty array.
  if (const json* classes = presentMember(value, "domClassList")) {
    const std::string classesPath = path + ".domClassList";
    requireType(*classes, json::value_t::array, classesPath);
    for (size_t index = 0; index < classes->size(); ++index) {
      const json& entry = (*classes)[index];
      const std::string entryPath = classesPath + "[" + std::to_string(index) + "]";
      // A null entry is refused rather than skipped, and the error names its index, for example
      // "windows[0].domClassList[1]".
      if (entry.is_null()) {
        throw MeetingSpeakerDecodingError(Kind::valueNotFound, entryPath,
                                          "Expected a string but found null.");
      }
      requireType(entry, json::value_t::string, entryPath);
      node.domClassList.push_back(entry.get<std::string>());
    }
  }
  if (const json* children = presentMember(value, "children")) {
    const std::string childrenPath = path + ".children";
    requireType(*children, json::value_t::array, childrenPath);
    for (size_t index = 0; index < children->size(); ++index) {
      // Recursion goes one level down per child, and parseDocument has already bounded the depth.
      // The child's path gets its index, as in "windows[0].children[2]".
      node.children.push_back(std::make_shared<const SyntheticAXNode>(
          decodeNode((*children)[index], childrenPath + "[" + std::to_string(index) + "]")));
    }
  }
  return node;
}

void writeNode(platform::JSONWriter& writer, const SyntheticAXNode& node) {
  writer.beginObject();
  // Pointers avoid copying the texts, and the order of this table is the order of the keys in the
  // output.
  const std::pair<const char*, const std::optional<std::string>*> strings[] = {
      {"role", &node.role},
      {"title", &node.title},
      {"value", &node.value},
      {"description", &node.description},
      {"identifier", &node.identifier},
  };
  for (const auto& [key, text] : strings) {
    // Tests presence, not content: an empty string is written, an absent one is left out, and
    // decoding restores the same difference.
    if (*text) writer.key(key).string(**text);
  }
  writer.key("domClassList").beginArray();
  for (const auto& entry : node.domClassList) writer.string(entry);
  writer.endArray();
  writer.key("children").beginArray();
  // Dereferences each child, so the tree must hold no null pointers; decoding and the memberwise
  // constructor add none.
  for (const auto& child : node.children) writeNode(writer, *child);
  writer.endArray();
  writer.endObject();
}

bool sameNodes(const std::vector<std::shared_ptr<const SyntheticAXNode>>& a,
               const std::vector<std::shared_ptr<const SyntheticAXNode>>& b) {
  // Equal sizes are needed before the loop, which indexes b by a's positions.
  if (a.size() != b.size()) return false;
  for (size_t index = 0; index < a.size(); ++index) {
    // Compares the nodes, not the pointers, so separately decoded equal trees match. The node
    // comparison calls back here for the children.
    if (!(*a[index] == *b[index])) return false;
  }
  return true;
}

}  // namespace

SyntheticAXNode::SyntheticAXNode(std::optional<std::string> role, std::optional<std::string> title,
                                 std::optional<std::string> value,
                                 std::optional<std::string> description,
                                 std::optional<std::string> identifier,
                                 std::vector<std::string> domClassList,
                                 std::vector<SyntheticAXNode> children)
    : role(std::move(role)),
      title(std::move(title)),
      value(std::move(value)),
      description(std::move(description)),
      identifier(std::move(identifier)),
      domClassList(std::move(domClassList)) {
  for (auto& child : children) {
    // The parameter hides the member, hence this->. Each child is moved into its own shared node.
    this->children.push_back(std::make_shared<const SyntheticAXNode>(std::move(child)));
  }
}

AXNodeList SyntheticAXNode::axChildren() const {
  // Builds the list from the shared pointers, so the subtrees are not copied.
  return AXNodeList(children.begin(), children.end());
}

bool operator==(const SyntheticAXNode& a, const SyntheticAXNode& b) {
  return a.role == b.role && a.title == b.title && a.value == b.value &&
         a.description == b.description && a.identifier == b.identifier &&
         a.domClassList == b.domClassList && sameNodes(a.children, b.children);
}

SyntheticAXNode SyntheticAXNode::decode(std::string_view text) {
  return decodeNode(parseDocument(text), "");
}

AXNodeList SyntheticFixture::windowNodes() const {
  return AXNodeList(windows.begin(), windows.end());
}

bool operator==(const SyntheticFixture& a, const SyntheticFixture& b) {
  return sameNodes(a.windows, b.windows);
}

SyntheticFixture SyntheticFixture::decode(std::string_view text) {
  const json document = parseDocument(text);
  requireType(document, json::value_t::object, "");
  auto windows = document.find("windows");
  // Here absent and null are separate errors, unlike the optional node members, which
  // presentMember treats alike.
  if (windows == document.end()) {
    throw MeetingSpeakerDecodingError(Kind::keyNotFound, "windows",
                                      "No value associated with key \"windows\".");
  }
  if (windows->is_null()) {
    throw MeetingSpeakerDecodingError(Kind::valueNotFound, "windows",
                                      "Expected an array but found null.");
  }
  requireType(*windows, json::value_t::array, "windows");
  SyntheticFixture fixture;
  // An empty array is valid and gives a fixture without windows.
  for (size_t index = 0; index < windows->size(); ++index) {
    fixture.windows.push_back(std::make_shared<const SyntheticAXNode>(
        decodeNode((*windows)[index], "windows[" + std::to_string(index) + "]")));
  }
  return fixture;
}

std::string encodeJSON(const SyntheticAXNode& node) {
  platform::JSONWriter writer;
  writeNode(writer, node);
  return writer.text();
}

std::string encodeJSON(const SyntheticFixture& fixture) {
  platform::JSONWriter writer;
  writer.beginObject().key("windows").beginArray();
  // A fixture without windows is written as {"windows":[]}, which decodes to an equal fixture.
  for (const auto& window : fixture.windows) writeNode(writer, *window);
  writer.endArray().endObject();
  return writer.text();
}

}  // namespace sablewick
