// SyntheticFixture is a recorded set of accessibility window trees, read from JSON in place of
// live windows. Each node is a SyntheticAXNode, so the Meet, Teams and Zoom parsers read a
// fixture exactly as they read a live window:
//
//   {"windows":[{"role":"AXWindow","title":"Meet","children":[
//     {"role":"AXGroup","domClassList":["dkjMxf","kssMZb"],"children":[
//       {"role":"AXStaticText","value":"Ada Lovelace"}]}]}]}
//
// "windows" is required. Every node key is optional: "role", "title", "value", "description"
// and "identifier" (strings), "domClassList" (array of strings) and "children" (array of nodes);
// null counts as absent, other keys are ignored, and a value of another JSON type fails the
// whole document.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SpeakerLens/AXNode.h"

namespace sablewick {

class SyntheticAXNode : public AXNode {
 public:
  SyntheticAXNode() = default;
  // Memberwise.
  SyntheticAXNode(std::optional<std::string> role, std::optional<std::string> title,
                  std::optional<std::string> value, std::optional<std::string> description,
                  std::optional<std::string> identifier, std::vector<std::string> domClassList,
                  std::vector<SyntheticAXNode> children);

  std::optional<std::string> role;
  std::optional<std::string> title;
  std::optional<std::string> value;
  std::optional<std::string> description;
  std::optional<std::string> identifier;
  std::vector<std::string> domClassList;
  // Shared and immutable, so copying a node copies no subtree.
  std::vector<std::shared_ptr<const SyntheticAXNode>> children;

  std::optional<std::string> axRole() const override { return role; }
  std::optional<std::string> axTitle() const override { return title; }
  std::optional<std::string> axValue() const override { return value; }
  std::optional<std::string> axDescription() const override { return description; }
  std::optional<std::string> axIdentifier() const override { return identifier; }
  std::vector<std::string> axDOMClassList() const override { return domClassList; }
  AXNodeList axChildren() const override;

  // Compares attributes and children, in order, by value.
  friend bool operator==(const SyntheticAXNode& a, const SyntheticAXNode& b);

  // Decodes one node object. Throws MeetingSpeakerDecodingError.
  static SyntheticAXNode decode(std::string_view json);
};

struct SyntheticFixture {
  // The window roots, in order.
  std::vector<std::shared_ptr<const SyntheticAXNode>> windows;

  // The windows as the parsers take them.
  AXNodeList windowNodes() const;

  friend bool operator==(const SyntheticFixture& a, const SyntheticFixture& b);

  // Decodes a fixture document. Throws MeetingSpeakerDecodingError when the text is not JSON,
  // nests containers more than 512 deep, has no "windows", or holds a value of the wrong type.
  static SyntheticFixture decode(std::string_view json);
};

// Compact JSON: the five strings only when present, "domClassList" and "children" always.
std::string encodeJSON(const SyntheticAXNode& node);
std::string encodeJSON(const SyntheticFixture& fixture);

}  // namespace sablewick
