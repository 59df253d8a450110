/*
 * Sums the text a node exposes by asking it for six attributes, so on a live node one count costs
 * six reads.
 */
#include "SpeakerLens/AXNode.h"

namespace sablewick {

std::int64_t axTextByteCount(const AXNode& node) {
  std::int64_t count = 0;
  for (const auto& text :
       {node.axRole(), node.axTitle(), node.axValue(), node.axDescription(), node.axIdentifier()}) {
    if (text) count += static_cast<std::int64_t>(text->size());
  }
  for (const auto& entry : node.axDOMClassList()) count += static_cast<std::int64_t>(entry.size());
  return count;
}

}  // namespace sablewick
