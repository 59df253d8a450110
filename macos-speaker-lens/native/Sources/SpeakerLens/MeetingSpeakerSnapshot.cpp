/*
 * Turns a snapshot into JSON text by feeding a streaming writer one member at a time. The order of
 * the calls is the order of the output, so moving a line changes the encoded text. Optional
 * members are written only when present, and the roster is nested through a helper for each
 * participant.
 */
#include "SpeakerLens/MeetingSpeakerSnapshot.h"

#include <cassert>
#include <cmath>
#include <string_view>

#include "Foundation/JSONWriter.h"
#include "Foundation/NumberFormatting.h"

namespace sablewick {
namespace {

// A double as the platform's JSON encoder writes it: the shortest text that reads back to the
// same value, with a whole value losing its ".0" (1234.0 is written 1234).
std::string jsonNumber(double value) {
  // The check disappears in builds that define NDEBUG, so callers must keep the value finite
  // themselves.
  assert(std::isfinite(value) && "JSON has no form for a non-finite number");
  std::string text = platform::NumberFormatting::description(value);
  // Only an exact ".0" ending is cut: "0.0" becomes "0", while "1234.5" stays whole. The size test
  // ensures that something remains in front of the suffix.
  if (text.size() > 2 && text.ends_with(".0")) text.resize(text.size() - 2);
  return text;
}

void writeParticipant(platform::JSONWriter& json, const MeetingSpeakerParticipant& participant) {
  json.beginObject();
  json.key("participantKey").string(participant.participantKey);
  json.key("displayName").string(participant.displayName);
  json.key("active").boolean(participant.active);
  json.key("isSelf").boolean(participant.isSelf);
  // Tests presence, not the value: a known false is written as false, an unknown state leaves the
  // key out.
  if (participant.audioMuted) json.key("audioMuted").boolean(*participant.audioMuted);
  json.endObject();
}

}  // namespace

std::string encodeJSON(const MeetingSpeakerSnapshot& snapshot) {
  platform::JSONWriter json(platform::JSONWriter::Options{.escapesSlashes = true});
  json.beginObject();
  json.key("protocolVersion").number(std::to_string(snapshot.protocolVersion));
  json.key("adapter").string(rawValue(snapshot.adapter));
  json.key("sourceBundleId").string(snapshot.sourceBundleId);
  json.key("engineBundleId").string(snapshot.engineBundleId);
  json.key("engineVersion").string(snapshot.engineVersion);
  json.key("recordingSessionId").string(snapshot.recordingSessionId);
  json.key("readerInstanceId").string(snapshot.readerInstanceId);
  json.key("meetingInstanceId").string(snapshot.meetingInstanceId);
  json.key("clockEpochId").string(snapshot.clockEpochId);
  json.key("sequence").number(std::to_string(snapshot.sequence));
  json.key("observedAtMonotonicMs").number(jsonNumber(snapshot.observedAtMonotonicMs));
  if (snapshot.layout) json.key("layout").string(*snapshot.layout);
  if (snapshot.blindReason) json.key("blindReason").string(*snapshot.blindReason);
  // Written for an empty roster too, so a snapshot with only a blind reason still carries an empty
  // array.
  json.key("participants").beginArray();
  for (const auto& participant : snapshot.participants) writeParticipant(json, participant);
  json.endArray();
  if (snapshot.rosterIncomplete) json.key("rosterIncomplete").boolean(true);
  json.endObject();
  return json.text();
}

}  // namespace sablewick
