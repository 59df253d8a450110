/*
 * Turns the accessibility trees of the given windows into one roster, or into a blind result that
 * says why there is none. parse drops home windows, walks each remaining one for named tiles and
 * goes on only if exactly one window has them. It then settles the local user's name, reads the
 * tiles again and has RosterCheck judge the finished list. The order decides which reason is
 * reported: a window that runs over its limits ends the parse before the number of meeting windows
 * or the self name is looked at. Budgets are kept in TraversalState, which record updates for the
 * walks.
 */
#include "SpeakerLens/ZoomSnapshotParser.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "Foundation/UnicodeText.h"
#include "SpeakerLens/BlindReason.h"
#include "SpeakerLens/CharacterText.h"
#include "SpeakerLens/MeetingWebHosts.h"
#include "SpeakerLens/ParticipantName.h"
#include "SpeakerLens/RosterCheck.h"
#include "SpeakerLens/TraversalState.h"
#include "SpeakerLens/ZoomWindowFilter.h"

namespace sablewick {
namespace {

namespace unicode = platform::UnicodeText;

constexpr const char* kTileRole = "AXTabGroup";
constexpr const char* kProfileButtonRole = "AXButton";
constexpr const char* kProfilePrefix = "View ";
constexpr const char* kProfileSuffix = "'s profile";
// Where the client's state words begin in a tile description.
constexpr std::string_view kStateMarkers[] = {", Computer audio", ", Phone audio", ", Audio",
                                              ", Video"};
constexpr const char* kActiveSpeakerPiece = "active speaker";
constexpr std::string_view kMutedPieces[] = {"computer audio muted", "phone audio muted"};
constexpr std::string_view kUnmutedPieces[] = {"computer audio unmuted", "phone audio unmuted"};
constexpr const char* kPanelRowIdentifier = "ZMHCTableItemType_PANELIST";
constexpr const char* kStaticTextRole = "AXStaticText";
constexpr std::string_view kSelfRowSuffixes[] = {"(me)", ", me)"};
constexpr const char* kSelfRowNameEnd = " (";
constexpr size_t kMaxNameBytes = 512;

// The byte limit is reported only while the depth and node limits hold.
void record(TraversalState& state, const AXNode& node, std::int64_t depth) {
  ++state.nodeCount;
  // The node is counted before any limit is tested, so the one that crosses a limit is part of the
  // totals.
  state.byteCount += axTextByteCount(node);
  if (state.checkDeadline()) return;
  if (!state.isWithinDepthAndNodes(depth)) {
    state.exceeded = true;
    return;
  }
  // The comparison is strict: a text total equal to maxBytes is still within the budget.
  if (state.byteCount > state.limits.maxBytes) {
    state.byteLimitExceeded = true;
    state.exceeded = true;
  }
}

// Accepts 1 to 512 bytes after trimming; the limit counts bytes, not characters. Text with "://"
// or a Zoom host path is refused, so a link in a label does not become a participant's name. Only
// the copy used for that check is lower-cased; the returned name keeps its case.
std::optional<std::string> safeName(std::string_view text) {
  std::string name = CharacterText::trimmed(text);
  if (name.empty() || name.size() > kMaxNameBytes) return std::nullopt;
  const std::string lowered = unicode::lowercased(name);
  if (CharacterText::contains(lowered, "://") ||
      MeetingWebHosts::containsHostPath(lowered, MeetingWebHosts::zoom())) {
    return std::nullopt;
  }
  return name;
}

// The description of a "View <name>'s profile" button, or nothing for any other node.
std::optional<std::string> profileButtonDescription(const AXNode& node) {
  if (node.axRole() != kProfileButtonRole) return std::nullopt;
  auto description = node.axDescription();
  if (!description || !CharacterText::hasPrefix(*description, kProfilePrefix) ||
      !CharacterText::hasSuffix(*description, kProfileSuffix)) {
    return std::nullopt;
  }
  return description;
}

bool hasProfileButton(const AXNode& tile) {
  const auto children = tile.axChildren();
  return std::any_of(children.begin(), children.end(), [](const auto& child) {
    return profileButtonDescription(*child).has_value();
  });
}

// Takes the smallest index over all markers, because the order of the list says nothing about the
// order in the text. In "Ada, Computer audio muted, Video off" the markers are found at 3 and 25,
// so 3 is returned and the text before it is the name.
std::optional<size_t> stateMarkerIndex(std::string_view description) {
  std::optional<size_t> earliest;
  for (std::string_view marker : kStateMarkers) {
    auto index = CharacterText::firstIndexIgnoringCase(description, marker);
    if (index && (!earliest || *index < *earliest)) earliest = index;
  }
  return earliest;
}

// Prefers the profile button, whose label holds nothing but the name and fixed words, and falls
// back to the description text before the first state marker.
std::optional<std::string> participantName(const AXNode& tile, const std::string& description) {
  std::vector<std::string> candidates;
  for (const auto& child : tile.axChildren()) {
    auto button = profileButtonDescription(*child);
    if (!button) continue;
    // "View Ada's profile" has 18 characters; dropping 5 in front and 10 at the end leaves "Ada".
    candidates.push_back(CharacterText::droppingLast(
        CharacterText::droppingFirst(*button, unicode::characterCount(kProfilePrefix)),
        unicode::characterCount(kProfileSuffix)));
  }
  // A single button decides alone: if safeName refuses its name, the description is not tried.
  // With no button, or with several that could name different people, the description is used.
  if (candidates.size() == 1) return safeName(candidates.front());
  auto end = stateMarkerIndex(description);
  if (!end) return std::nullopt;
  return safeName(CharacterText::prefix(description, *end));
}

// The comma-separated pieces of a description, trimmed and lower-cased, empty pieces dropped
// before trimming.
std::vector<std::string> descriptionPieces(std::string_view description) {
  std::vector<std::string> pieces;
  for (const std::string& piece : CharacterText::components(description, ",")) {
    if (piece.empty()) continue;
    // A piece of blanks becomes an empty string here, which matches none of the state words.
    pieces.push_back(unicode::lowercased(CharacterText::trimmed(piece)));
  }
  return pieces;
}

// A piece must equal the words as a whole, so "not the active speaker" does not count.
bool isActive(std::string_view description) {
  const auto pieces = descriptionPieces(description);
  return std::find(pieces.begin(), pieces.end(), kActiveSpeakerPiece) != pieces.end();
}

template <size_t N>
bool containsAny(const std::vector<std::string>& pieces, const std::string_view (&wanted)[N]) {
  return std::any_of(pieces.begin(), pieces.end(), [&](const std::string& piece) {
    return std::find(std::begin(wanted), std::end(wanted), piece) != std::end(wanted);
  });
}

std::optional<bool> audioMuted(std::string_view description) {
  const auto pieces = descriptionPieces(description);
  const bool muted = containsAny(pieces, kMutedPieces);
  const bool unmuted = containsAny(pieces, kUnmutedPieces);
  // Equal flags mean that neither state was found or that both were, and either way the answer is
  // unknown rather than unmuted.
  if (muted == unmuted) return std::nullopt;
  return muted;
}

struct ParticipantTiles {
  AXNodeList tiles;
  // A tab group looked like a tile but gave no name.
  bool rejected = false;
};

ParticipantTiles participantTiles(const std::shared_ptr<const AXNode>& window,
                                  TraversalState& state) {
  ParticipantTiles found;
  walk(window, 0, state, record, [&](const std::shared_ptr<const AXNode>& node) {
    if (node->axRole() != kTileRole) return;
    const auto description = node->axDescription();
    if (!description) return;
    // Tab groups also serve other purposes. One without a name counts as a rejected tile only if
    // it has a profile button or state words; otherwise it is ignored.
    if (participantName(*node, *description)) {
      found.tiles.push_back(node);
    } else if (hasProfileButton(*node) || stateMarkerIndex(*description)) {
      found.rejected = true;
    }
  });
  return found;
}

// A window without a title is kept, since only a known home title removes one.
AXNodeList withoutHomeWindows(const AXNodeList& windows) {
  AXNodeList remaining;
  for (const auto& window : windows) {
    if (!ZoomWindowFilter::isHomeWindow(window->axTitle())) remaining.push_back(window);
  }
  return remaining;
}

// The name on a participants-panel row text that marks the local user, e.g. "Ada (Host, me)".
std::optional<std::string> selfRowName(const std::string& text) {
  const std::string lowered = unicode::lowercased(text);
  const bool marksSelf = std::any_of(
      std::begin(kSelfRowSuffixes), std::end(kSelfRowSuffixes),
      [&](std::string_view suffix) { return CharacterText::hasSuffix(lowered, suffix); });
  if (!marksSelf) return std::nullopt;
  // The last " (" is used so that brackets within the name survive: "Ada (Ops) (me)" gives "Ada
  // (Ops)". A bare "(me)" has no such separator and gives nothing.
  auto end = CharacterText::lastIndex(text, kSelfRowNameEnd);
  if (!end) return std::nullopt;
  return safeName(CharacterText::prefix(text, *end));
}

}  // namespace

ZoomSnapshotParser::ZoomSnapshotParser(MeetTraversalLimits limits,
                                       std::shared_ptr<platform::Clock> clock)
    : limits_(limits), clock_(std::move(clock)) {}

std::optional<std::string> ZoomSnapshotParser::detectedSelfName(const AXNodeList& windows) const {
  std::vector<std::string> names;
  auto visitRowText = [&](const std::shared_ptr<const AXNode>& node) {
    if (node->axRole() != kStaticTextRole) return;
    std::optional<std::string> text = node->axValue();
    // The title is tried only when there is no value at all; an empty value still counts as one.
    if (!text) text = node->axTitle();
    if (!text) return;
    auto name = selfRowName(*text);
    if (!name) return;
    // The same name may be spelled with a composed letter or with a base letter plus accent.
    // Comparing by canonical equivalence keeps that from looking like two users.
    const bool known = std::any_of(names.begin(), names.end(), [&](const std::string& other) {
      return unicode::canonicallyEquivalent(other, *name);
    });
    if (!known) names.push_back(std::move(*name));
  };
  for (const auto& window : withoutHomeWindows(windows)) {
    TraversalState windowState(limits_, *clock_);
    walk(window, 0, windowState, record, [&](const std::shared_ptr<const AXNode>& node) {
      // Texts are examined only inside panel rows, so a text elsewhere in the window that ends in
      // "(me)" is not taken for the local user.
      if (node->axIdentifier() != kPanelRowIdentifier) return;
      TraversalState rowState(limits_, *clock_);
      walk(node, 0, rowState, record, visitRowText);
    });
  }
  if (names.size() != 1) return std::nullopt;
  return std::move(names.front());
}

ParsedMeetSnapshot ZoomSnapshotParser::parse(
    const AXNodeList& windows, const std::optional<std::string>& knownSelfName) const {
  const AXNodeList remaining = withoutHomeWindows(windows);
  std::vector<AXNodeList> tileLists;
  bool rosterIncomplete = false;
  for (const auto& window : remaining) {
    TraversalState state(limits_, *clock_);
    ParticipantTiles found = participantTiles(window, state);
    if (state.exceeded) return ParsedMeetSnapshot::blind(state.limitReason());
    // Noted before windows without usable tiles are passed over, so a rejected tile in such a
    // window still marks the roster incomplete.
    if (found.rejected) rosterIncomplete = true;
    if (!found.tiles.empty()) tileLists.push_back(std::move(found.tiles));
  }
  if (tileLists.empty()) return ParsedMeetSnapshot::blind(BlindReason::noMeetingSurface);
  if (tileLists.size() > 1) return ParsedMeetSnapshot::blind(BlindReason::multipleMeetingSurfaces);

  std::optional<std::string> selfName = detectedSelfName(remaining);
  // The caller's name is only a fallback, used when the panel shows no self row or several
  // different names.
  if (!selfName) selfName = knownSelfName;
  if (!selfName) return ParsedMeetSnapshot::blind(BlindReason::selfIdentityUnknown);

  const AXNodeList& tiles = tileLists.front();
  // Checked before the tile loop, which has no budget of its own, so this limit bounds its work.
  // Exactly maxParticipants tiles are accepted.
  if (static_cast<std::int64_t>(tiles.size()) > limits_.maxParticipants) {
    return ParsedMeetSnapshot::blind(BlindReason::participantLimit);
  }

  ParsedMeetSnapshot result;
  for (const auto& tile : tiles) {
    // Read again: a live tree may have changed since the walk.
    const auto description = tile->axDescription();
    auto name = description ? participantName(*tile, *description) : std::nullopt;
    if (!name) {
      // Leaving out a silent tile only makes the roster incomplete, but leaving out an active one
      // would hide a speaker, so that ends the parse.
      if (description && isActive(*description)) {
        return ParsedMeetSnapshot::blind(BlindReason::unnamedActiveParticipant);
      }
      rosterIncomplete = true;
      continue;
    }
    // Must be worked out before the name is moved into the participant below.
    const bool isSelf = ParticipantName::sameName(*name, *selfName);
    result.participants.push_back(ParticipantName::participant(
        std::move(*name), isActive(*description), isSelf, audioMuted(*description)));
  }
  if (RosterCheck::hasDuplicateIdentity(result.participants)) {
    return ParsedMeetSnapshot::blind(BlindReason::duplicateIdentity);
  }
  result.rosterIncomplete = rosterIncomplete;
  // Set on the filled result instead of returning a new blind one, so the participants are kept
  // alongside the reason.
  result.blindReason = RosterCheck::speakerBlindReason(result.participants);
  return result;
}

}  // namespace sablewick
