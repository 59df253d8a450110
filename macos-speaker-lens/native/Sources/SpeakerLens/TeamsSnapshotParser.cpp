/*
 * Collects from each window the tiles that carry a gallery or speaker frame class, and the single
 * note of a compact dialog, then demands exactly one such surface over all windows before reading
 * names and speakers from it. One TraversalState runs through every walk, including repeated class
 * searches of the same tile, so costs add up across windows and phases. Helpers report a passed
 * limit through `state.exceeded`, not through their return value, so callers test that flag before
 * they rely on a result.
 */
#include "SpeakerLens/TeamsSnapshotParser.h"

#include <unicode/regex.h>

#include <string>
#include <utility>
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

namespace unicode = platform::UnicodeText;

constexpr const char* kOtherTileRole = "AXMenuItem";
constexpr const char* kSelfTileRole = "AXImage";
constexpr const char* kGalleryClass = "vdi-occlusion";
constexpr const char* kSpeakerFrameClass = "vdi-frame-occlusion";
constexpr const char* kSelfDescriptionPrefix = "Myself video, ";
constexpr const char* kSelfDescriptionSuffix = "Has context menu";
constexpr const char* kContextMenuSuffix = ", Context menu is available";
constexpr const char* kMutedSuffix = ", muted";
constexpr const char* kVideoOnSuffix = ", video is on";
constexpr const char* kVideoOffSuffix = ", video is off";
constexpr const char* kGuestSuffix = " (Guest)";
constexpr const char* kStaticTextRole = "AXStaticText";
constexpr const char* kCompactWindowRole = "AXSystemDialog";
constexpr const char* kCompactNoteRole = "AXDocumentNote";
constexpr const char* kSelfSpeakingSignal = "You are speaking";
// Compared with the string's size in bytes, so 512 ASCII letters fit but only 256 letters of two
// UTF-8 bytes each.
constexpr size_t kMaxNameBytes = 512;

size_t characterCount(const char* literal) { return unicode::characterCount(literal); }

// Charges `text` (nothing for an absent one) and hands it back while the budget holds.
std::optional<std::string> readText(TraversalState& state, std::optional<std::string> text) {
  // An empty result means absent text or a spent budget; `state.exceeded` tells them apart. The
  // text was already fetched by the caller, so the budget limits what is used, not the fetch
  // itself.
  if (state.exceeded) return std::nullopt;
  if (state.checkDeadline()) return std::nullopt;
  if (state.chargeBytes(text ? static_cast<std::int64_t>(text->size()) : 0)) return std::nullopt;
  return text;
}

// Counts the node before comparing, so with maxNodes 3 the third visit passes and the fourth ends
// the walk. The root has depth 0, so maxDepth 3 admits four levels.
void record(TraversalState& state, const AXNode& node, std::int64_t depth) {
  ++state.nodeCount;
  if (state.checkDeadline()) return;
  if (!state.isWithinDepthAndNodes(depth)) {
    // Sets no more specific flag, which is how limitReason() arrives at "traversalLimit".
    state.exceeded = true;
    return;
  }
  // Called only to charge the role's bytes; the returned text is dropped.
  readText(state, node.axRole());
}

// Class entries are charged as they are compared; the walk goes on after a match.
bool containsClass(const char* name, const std::shared_ptr<const AXNode>& node,
                   TraversalState& state) {
  bool found = false;
  walk(node, 0, state, record, [&](const std::shared_ptr<const AXNode>& visited) {
    for (const std::string& entry : visited->axDOMClassList()) {
      // Returning leaves only this visitor; the walk then stops by itself because the state is
      // exceeded. `found` may already be true at that point, so a true result does not prove that
      // the budget held.
      if (state.exceeded || state.checkDeadline()) return;
      if (state.chargeBytes(static_cast<std::int64_t>(entry.size()))) return;
      if (entry == name) found = true;
    }
  });
  return found;
}

// Three letters, four letters, three letters: the code of a meeting, never a person.
bool containsMeetingCode(const std::string& text) {
  // Compiled once on first use and kept for the life of the process; each call makes its own
  // matcher. The word boundaries let "Join abc-defg-hij" match but not "abcd-defg-hij". When ICU
  // cannot build the pattern or matcher, the text counts as holding no code.
  static const icu::RegexPattern* const pattern = [] {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError;
    auto* compiled =
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8("\\b[a-z]{3}-[a-z]{4}-[a-z]{3}\\b"),
                                   UREGEX_CASE_INSENSITIVE, parseError, status);
    return U_SUCCESS(status) ? compiled : nullptr;
  }();
  if (!pattern) return false;
  UErrorCode status = U_ZERO_ERROR;
  // Needs a name of its own because the matcher refers to this string without copying it.
  const icu::UnicodeString subject = icu::UnicodeString::fromUTF8(text);
  std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(subject, status));
  if (U_FAILURE(status)) return false;
  const bool found = matcher->find(status);
  return U_SUCCESS(status) && found;
}

// Returns the trimmed text in its original case, or nothing when it looks like a link, an address
// or a meeting code. The lower-cased copy serves only the link and host tests.
std::optional<std::string> safeName(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string name = CharacterText::trimmed(*text);
  if (name.empty() || name.size() > kMaxNameBytes) return std::nullopt;
  const std::string lowered = unicode::lowercased(name);
  if (CharacterText::contains(lowered, "://") || CharacterText::contains(lowered, "www.") ||
      MeetingWebHosts::containsHostPath(lowered, MeetingWebHosts::teams())) {
    return std::nullopt;
  }
  if (CharacterText::contains(name, "@") || containsMeetingCode(name)) return std::nullopt;
  return name;
}

// Gathers every menu item and image, parents before children, whether or not it belongs to a
// participant; parse() narrows them down by class.
AXNodeList participantTiles(const std::shared_ptr<const AXNode>& window, TraversalState& state) {
  AXNodeList tiles;
  walk(window, 0, state, record, [&](const std::shared_ptr<const AXNode>& node) {
    const auto role = node->axRole();
    if (role == kOtherTileRole || role == kSelfTileRole) tiles.push_back(node);
  });
  return tiles;
}

std::optional<std::string> compactSpeaker(const std::shared_ptr<const AXNode>& window,
                                          TraversalState& state) {
  // Tested before the walk, so a window of another role spends no budget here.
  if (window->axRole() != kCompactWindowRole) return std::nullopt;
  std::vector<std::string> names;
  walk(window, 0, state, record, [&](const std::shared_ptr<const AXNode>& node) {
    if (node->axRole() != kCompactNoteRole) return;
    // The fallback depends on absence, not on content: an empty value is still a value, so the
    // title is not tried and safeName rejects the note.
    std::optional<std::string> text = node->axValue();
    if (!text) text = node->axTitle();
    if (!text) text = node->axDescription();
    if (auto name = safeName(readText(state, std::move(text)))) names.push_back(std::move(*name));
  });
  // Two usable notes give no speaker, even when they hold the same name, and the window then does
  // not count as a compact surface.
  if (names.size() != 1) return std::nullopt;
  return std::move(names.front());
}

// An empty `audioMuted` means unknown; the functions below store true or nothing.
struct Identity {
  std::string name;
  std::optional<bool> audioMuted;
};

// Also lets parseGallery recognise the local user's tile when its role is not AXImage.
bool isSelfDescription(const std::optional<std::string>& description) {
  return description && CharacterText::hasPrefix(*description, kSelfDescriptionPrefix) &&
         CharacterText::hasSuffix(*description, kSelfDescriptionSuffix);
}

std::optional<Identity> selfIdentity(const std::shared_ptr<const AXNode>& tile,
                                     const std::optional<std::string>& description,
                                     TraversalState& state) {
  AXNodeList texts;
  for (const auto& child : tile->axChildren()) {
    if (child->axRole() == kStaticTextRole) texts.push_back(child);
  }
  // Several texts are ambiguous, and a single text that safeName rejects ends the search too: the
  // description is consulted only when the tile has no static text among its direct children.
  if (texts.size() > 1) return std::nullopt;
  if (texts.size() == 1) {
    std::optional<std::string> text = texts.front()->axValue();
    if (!text) text = texts.front()->axTitle();
    auto name = safeName(readText(state, std::move(text)));
    if (!name) return std::nullopt;
    return Identity{std::move(*name), std::nullopt};
  }
  // "Myself video, <name>, …, Has context menu"
  if (!isSelfDescription(description)) return std::nullopt;
  // "Myself video, Ada, muted, Has context menu" gives four pieces, and the second is the name.
  // "Myself video, Has context menu" passes the prefix and suffix test but gives two pieces, so no
  // name.
  const auto pieces = CharacterText::components(*description, ", ");
  if (pieces.size() < 3) return std::nullopt;
  auto name = safeName(pieces[1]);
  if (!name) return std::nullopt;
  return Identity{std::move(*name), std::nullopt};
}

// "<name>[ (Guest)], video is on|off[, muted], Context menu is available" in title and
// description alike.
std::optional<Identity> otherIdentity(const std::shared_ptr<const AXNode>& tile,
                                      const std::optional<std::string>& description,
                                      TraversalState& state) {
  if (tile->axRole() != kOtherTileRole) return std::nullopt;
  std::optional<std::string> title = readText(state, tile->axTitle());
  // Canonical equivalence accepts an accented letter stored as one code point in one text and as
  // letter plus accent in the other.
  if (!title || !description || !unicode::canonicallyEquivalent(*description, *title)) {
    return std::nullopt;
  }
  std::string rest = std::move(*title);
  bool muted = false;
  // Suffixes come off from the end, since each is visible only once the one after it is gone: "Ada
  // (Guest), video is on, muted, Context menu is available" loses the menu hint, then ", muted",
  // then ", video is on", then " (Guest)", leaving "Ada". Lower-casing is only for comparison; the
  // cuts are made on the original, so the name keeps its case.
  if (CharacterText::hasSuffix(unicode::lowercased(rest),
                               unicode::lowercased(kContextMenuSuffix))) {
    rest = CharacterText::droppingLast(rest, characterCount(kContextMenuSuffix));
    if (CharacterText::hasSuffix(unicode::lowercased(rest), kMutedSuffix)) {
      rest = CharacterText::droppingLast(rest, characterCount(kMutedSuffix));
      muted = true;
    }
    if (CharacterText::hasSuffix(rest, kVideoOnSuffix)) {
      rest = CharacterText::droppingLast(rest, characterCount(kVideoOnSuffix));
    } else if (CharacterText::hasSuffix(rest, kVideoOffSuffix)) {
      rest = CharacterText::droppingLast(rest, characterCount(kVideoOffSuffix));
    } else {
      // The menu hint without a video state does not fit a participant's title, and parseGallery
      // turns the missing identity into a blind result.
      return std::nullopt;
    }
  }
  // Runs for titles without the menu hint as well, so a plain "Ada (Guest)" also becomes "Ada".
  if (CharacterText::hasSuffix(rest, kGuestSuffix)) {
    rest = CharacterText::droppingLast(rest, characterCount(kGuestSuffix));
  }
  auto name = safeName(rest);
  if (!name) return std::nullopt;
  // A tile that does not say muted may still be muted: unknown, never false.
  return Identity{std::move(*name), muted ? std::optional<bool>(true) : std::nullopt};
}

ParsedMeetSnapshot parseCompact(const std::string& signal) {
  // Must come before the name check, which would accept this phrase as a person's name.
  if (signal == kSelfSpeakingSignal) {
    return ParsedMeetSnapshot::blind(BlindReason::activeParticipantIsSelf);
  }
  auto name = safeName(signal);
  if (!name) return ParsedMeetSnapshot::blind(BlindReason::unnamedActiveParticipant);
  ParsedMeetSnapshot result;
  result.participants.push_back(ParticipantName::participant(std::move(*name), true, false));
  // The dialog names only the speaker.
  result.rosterIncomplete = true;
  return result;
}

ParsedMeetSnapshot parseGallery(const AXNodeList& tiles, TraversalState& state) {
  // Checked before the tiles are read, so an oversized gallery costs no further walks; exactly
  // maxParticipants tiles still pass.
  if (static_cast<std::int64_t>(tiles.size()) > state.limits.maxParticipants) {
    return ParsedMeetSnapshot::blind(BlindReason::participantLimit);
  }
  ParsedMeetSnapshot result;
  bool selfSpeaking = false;
  for (const auto& tile : tiles) {
    // Searched again, and charged again, because parse() does not keep which of the two classes
    // let the tile in.
    const bool active = containsClass(kSpeakerFrameClass, tile, state);
    if (state.exceeded) return ParsedMeetSnapshot::blind(state.limitReason());
    const std::optional<std::string> description = readText(state, tile->axDescription());
    const bool isSelf = tile->axRole() == kSelfTileRole || isSelfDescription(description);
    if (state.exceeded) return ParsedMeetSnapshot::blind(state.limitReason());
    // Set before the name is read, so a speaking local user counts even when the tile yields no
    // name and is skipped below.
    if (isSelf && active) selfSpeaking = true;

    auto identity =
        isSelf ? selfIdentity(tile, description, state) : otherIdentity(tile, description, state);
    if (state.exceeded) return ParsedMeetSnapshot::blind(state.limitReason());
    if (!identity) {
      // A nameless local tile is merely left out, whereas one nameless tile of someone else makes
      // the whole result blind and drops the names read so far.
      if (isSelf) continue;
      return ParsedMeetSnapshot::blind(BlindReason::unnamedParticipant);
    }
    result.participants.push_back(ParticipantName::participant(std::move(identity->name), active,
                                                               isSelf, identity->audioMuted));
  }
  if (RosterCheck::hasDuplicateIdentity(result.participants)) {
    return ParsedMeetSnapshot::blind(BlindReason::duplicateIdentity);
  }
  // Takes precedence over the check of the roster: if the local user and Ada both speak, the
  // reason is still activeParticipantIsSelf, and the participants are kept.
  if (selfSpeaking) {
    result.blindReason = BlindReason::activeParticipantIsSelf;
    return result;
  }
  result.blindReason = RosterCheck::speakerBlindReason(result.participants);
  return result;
}

}  // namespace

TeamsSnapshotParser::TeamsSnapshotParser(MeetTraversalLimits limits,
                                         std::shared_ptr<platform::Clock> clock)
    : limits_(limits), clock_(std::move(clock)) {}

ParsedMeetSnapshot TeamsSnapshotParser::parse(const AXNodeList& windows) const {
  // The deadline starts here and covers all windows together. `clock_` must not be null.
  TraversalState state(limits_, *clock_);
  std::vector<AXNodeList> galleries;
  std::vector<std::string> compactSignals;
  for (const auto& window : windows) {
    const AXNodeList candidates = participantTiles(window, state);
    AXNodeList gallery;
    for (const auto& candidate : candidates) {
      if (state.exceeded) break;
      // The second search runs only for a tile without the gallery class, and only while the
      // budget holds.
      if (containsClass(kGalleryClass, candidate, state) ||
          (!state.exceeded && containsClass(kSpeakerFrameClass, candidate, state))) {
        gallery.push_back(candidate);
      }
    }
    // The break above leaves just the tile loop; this check discards the partly collected gallery
    // and ends the parse.
    if (state.exceeded) return ParsedMeetSnapshot::blind(state.limitReason());
    if (!gallery.empty()) galleries.push_back(std::move(gallery));

    // Tried even when the window had a gallery, so one window can contribute two surfaces.
    auto signal = compactSpeaker(window, state);
    if (state.exceeded) return ParsedMeetSnapshot::blind(state.limitReason());
    if (signal) compactSignals.push_back(std::move(*signal));
  }

  // A gallery counts once however many tiles it has. One gallery window plus one compact dialog
  // makes 2, which is refused because nothing here decides between them.
  const size_t surfaces = galleries.size() + compactSignals.size();
  if (surfaces == 0) return ParsedMeetSnapshot::blind(BlindReason::noMeetingSurface);
  if (surfaces > 1) return ParsedMeetSnapshot::blind(BlindReason::multipleMeetingSurfaces);
  if (!compactSignals.empty()) return parseCompact(compactSignals.front());
  return parseGallery(galleries.front(), state);
}

}  // namespace sablewick
