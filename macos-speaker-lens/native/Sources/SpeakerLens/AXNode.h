// AXNode is one node of an accessibility tree as the meeting parsers read it: a few optional
// string attributes, the DOM class list a browser exposes, and the children in order. The live
// source answers each call with a fresh query of an application's element; the synthetic source
// answers from a fixture. Parsers never cache what a node says, so a live tree that changes
// between two reads is read as it is at each read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sablewick {

class AXNode;
using AXNodeList = std::vector<std::shared_ptr<const AXNode>>;

class AXNode {
 public:
  virtual ~AXNode() = default;

  virtual std::optional<std::string> axRole() const = 0;
  virtual std::optional<std::string> axTitle() const = 0;
  virtual std::optional<std::string> axValue() const = 0;
  virtual std::optional<std::string> axDescription() const = 0;
  virtual std::optional<std::string> axIdentifier() const = 0;
  virtual std::vector<std::string> axDOMClassList() const = 0;
  virtual AXNodeList axChildren() const = 0;
};

// The bytes a traversal charges for visiting `node`: the UTF-8 lengths of its role, title, value,
// description and identifier (0 for an absent one) and of every DOM class entry. Each attribute
// is read once per call.
std::int64_t axTextByteCount(const AXNode& node);

}  // namespace sablewick
