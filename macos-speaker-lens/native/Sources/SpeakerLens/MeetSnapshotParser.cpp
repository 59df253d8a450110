/*
 * Reads a page in two passes: it first collects the participant tiles of the windows, then goes
 * back to each tile for its speaking marker, self marker and name. The walks share one
 * TraversalState, and once that is exceeded their results are partial, so parse() checks it before
 * using them. The roster built from the tiles must then pass the duplicate check and the speaker
 * check to be returned.
 */
#include "SpeakerLens/MeetSnapshotParser.h"

#include <algorithm>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "Foundation/UnicodeText.h"
#include "SpeakerLens/BlindReason.h"
#include "SpeakerLens/CharacterText.h"
#include "SpeakerLens/MeetingWebHosts.h"
#include "SpeakerLens/ParticipantName.h"
#include "SpeakerLens/RosterCheck.h"
#include "SpeakerLens/TraversalState.h"

namespace sablewick {
namespace {

// A longer text is pasted content rather than a name.
constexpr size_t kMaxNameBytes = 512;
constexpr const char* kStaticTextRole = "AXStaticText";

// Every visit charges the node's whole text; the deadline is read at every visit.
void record(TraversalState& state, const AXNode& node, std::int64_t depth) {
  ++state.nodeCount;
  state.chargeBytes(axTextByteCount(node));
  if (state.checkDeadline()) return;
  if (!state.isWithinDepthAndNodes(depth)) state.exceeded = true;
}

bool hasClass(const AXNode& node, const char* name) {
  const auto classes = node.axDOMClassList();
  return std::find(classes.begin(), classes.end(), name) != classes.end();
}

// The returned list does not tell whether the walk was cut short; the caller must look at
// state.exceeded first.
AXNodeList collectTiles(const std::shared_ptr<const AXNode>& window, TraversalState& state) {
  AXNodeList tiles;
  walk(window, 0, state, record, [&](const std::shared_ptr<const AXNode>& node) {
    if (hasClass(*node, MeetSnapshotParser::kTileClass)) tiles.push_back(node);
  });
  return tiles;
}

// Walks the whole subtree even after a match, so the cost of a tile does not depend on where
// its marker sits.
bool containsClass(const char* name, const std::shared_ptr<const AXNode>& node, std::int64_t depth,
                   TraversalState& state) {
  bool found = false;
  walk(node, depth, state, record, [&](const std::shared_ptr<const AXNode>& visited) {
    if (hasClass(*visited, name)) found = true;
  });
  return found;
}

// Tests the tile itself without charging it, which parse() has done just before, and starts the
// children at depth 1 so that depth still counts from the tile.
bool isActive(const std::shared_ptr<const AXNode>& tile, TraversalState& state) {
  if (hasClass(*tile, MeetSnapshotParser::kSpeakingClass)) return true;
  bool found = false;
  for (const auto& child : tile->axChildren()) {
    if (containsClass(MeetSnapshotParser::kSpeakingClass, child, 1, state)) found = true;
    if (state.exceeded) break;
  }
  return found;
}

bool looksSensitive(std::string_view text) {
  const std::string lowered = platform::UnicodeText::lowercased(text);
  return CharacterText::contains(lowered, "://") ||
         MeetingWebHosts::containsHostPath(lowered, MeetingWebHosts::meet());
}

// Kept apart from AmbiguousName because parse() passes over a silent tile without a name, but
// gives up the whole roster for an ambiguous one.
struct NoName {};
struct AmbiguousName {};
using ParticipantNameResult = std::variant<NoName, AmbiguousName, std::string>;

ParticipantNameResult participantName(const std::shared_ptr<const AXNode>& tile,
                                      TraversalState& state) {
  std::vector<std::string> texts;
  walk(tile, 0, state, record, [&](const std::shared_ptr<const AXNode>& node) {
    // An absent role compares unequal, so the node is passed over.
    if (node->axRole() != kStaticTextRole) return;
    std::optional<std::string> text = node->axValue();
    // The title stands in for an absent value, not for an empty one: an empty value is dropped
    // below and the title is not asked for.
    if (!text) text = node->axTitle();
    if (!text) return;
    std::string kept = CharacterText::trimmed(*text);
    if (!kept.empty()) texts.push_back(std::move(kept));
  });
  // After a cut-off walk this result means nothing; parse() tests state.exceeded before looking at
  // it.
  if (state.exceeded || texts.empty()) return NoName{};
  // Two texts are ambiguous even when they are equal, since nothing tells which one is the name.
  if (texts.size() > 1) return AmbiguousName{};
  // The size is in UTF-8 bytes: 512 pass and 513 do not, so a name outside ASCII reaches the limit
  // with fewer characters.
  if (texts.front().size() > kMaxNameBytes || looksSensitive(texts.front())) {
    return AmbiguousName{};
  }
  return std::move(texts.front());
}

}  // namespace

MeetSnapshotParser::MeetSnapshotParser(MeetTraversalLimits limits,
                                       std::shared_ptr<platform::Clock> clock)
    : limits_(limits), clock_(std::move(clock)) {}

ParsedMeetSnapshot MeetSnapshotParser::parse(const AXNodeList& windows) const {
  TraversalState state(limits_, *clock_);

  std::vector<AXNodeList> tileLists;
  for (const auto& window : windows) {
    AXNodeList tiles = collectTiles(window, state);
    if (state.exceeded) return ParsedMeetSnapshot::blind(state.limitReason());
    if (!tiles.empty()) tileLists.push_back(std::move(tiles));
  }
  if (tileLists.empty()) return ParsedMeetSnapshot::blind(BlindReason::selectorMismatch);
  // Counts windows that hold tiles, not tiles: two windows with one tile each are refused, one
  // window with two goes on.
  if (tileLists.size() > 1) return ParsedMeetSnapshot::blind(BlindReason::multipleMeetingSurfaces);

  const AXNodeList& tiles = tileLists.front();
  if (static_cast<std::int64_t>(tiles.size()) > limits_.maxParticipants) {
    return ParsedMeetSnapshot::blind(BlindReason::participantLimit);
  }

  ParsedMeetSnapshot result;
  bool unnamedTileSpeaking = false;
  for (const auto& tile : tiles) {
    // Charges the tile for isActive(), which walks only what lies below it. An unchanging tile of
    // five nodes without the marker on itself costs 5 visits when collected, 1 here, 4 in
    // isActive() and 5 in participantName(), 15 in all.
    record(state, *tile, 0);
    const bool active = !state.exceeded && isActive(tile, state);
    const bool isSelf = hasClass(*tile, kSelfClass);
    ParticipantNameResult name = participantName(tile, state);
    if (state.exceeded) return ParsedMeetSnapshot::blind(state.limitReason());
    if (std::holds_alternative<NoName>(name)) {
      // Noted and reported after the loop, so a limit or an ambiguous name met on a later tile
      // takes precedence.
      if (active) unnamedTileSpeaking = true;
      continue;
    }
    if (std::holds_alternative<AmbiguousName>(name)) {
      return ParsedMeetSnapshot::blind(BlindReason::ambiguousParticipantName);
    }
    result.participants.push_back(
        ParticipantName::participant(std::get<std::string>(std::move(name)), active, isSelf));
  }
  if (unnamedTileSpeaking) return ParsedMeetSnapshot::blind(BlindReason::unnamedActiveParticipant);

  // Comes before the speaker check, so a roster with both troubles is reported as
  // duplicateIdentity.
  if (RosterCheck::hasDuplicateIdentity(result.participants)) {
    return ParsedMeetSnapshot::blind(BlindReason::duplicateIdentity);
  }
  if (auto reason = RosterCheck::speakerBlindReason(result.participants)) {
    return ParsedMeetSnapshot::blind(*reason);
  }
  return result;
}

}  // namespace sablewick
