/*
 * Decodes the start options from JSON text into typed values, stopping at the first fault. Small
 * helpers look up a member, check its type and throw an error that names the path to it; the path
 * is built up as decoding descends from the document to a target and its version list. Keys that
 * are not asked for are ignored.
 */
#include "SpeakerLens/MeetingSpeakerStartOptions.h"

#include <nlohmann/json.hpp>

#include "SpeakerLens/MeetingSpeakerDecodingError.h"

namespace sablewick {
namespace {

using nlohmann::json;
using Kind = MeetingSpeakerDecodingError::Kind;

std::string memberPath(const std::string& path, std::string_view key) {
  if (path.empty()) return std::string(key);
  return path + "." + std::string(key);
}

// Expects `object` to be checked as an object already: on another type find returns end, and the
// fault would be reported as a missing key. The result refers into `object`, which must outlive
// it.
const json& requiredMember(const json& object, std::string_view key, const std::string& path) {
  auto found = object.find(key);
  if (found == object.end()) {
    throw MeetingSpeakerDecodingError(Kind::keyNotFound, memberPath(path, key),
                                      "No value associated with key \"" + std::string(key) + "\".");
  }
  if (found->is_null()) {
    throw MeetingSpeakerDecodingError(Kind::valueNotFound, memberPath(path, key),
                                      "Expected a value but found null.");
  }
  return *found;
}

// Compares the exact type tag, which suits the strings, arrays and objects used here. The library
// tags signed, unsigned and floating numbers separately, so one numeric tag would not cover them
// all.
void requireType(const json& value, json::value_t type, const std::string& path) {
  if (value.type() == type) return;
  throw MeetingSpeakerDecodingError(
      Kind::typeMismatch, path,
      std::string("Expected ") + json(type).type_name() + " but found " + value.type_name() + ".");
}

std::string requiredString(const json& object, std::string_view key, const std::string& path) {
  const json& value = requiredMember(object, key, path);
  requireType(value, json::value_t::string, memberPath(path, key));
  return value.get<std::string>();
}

const json& requiredArray(const json& object, std::string_view key, const std::string& path) {
  const json& value = requiredMember(object, key, path);
  requireType(value, json::value_t::array, memberPath(path, key));
  return value;
}

MeetingSpeakerTarget decodeTarget(const json& value, const std::string& path) {
  // Array elements do not pass through requiredMember, so null is caught here; otherwise it would
  // be reported as a type mismatch.
  if (value.is_null()) {
    throw MeetingSpeakerDecodingError(Kind::valueNotFound, path,
                                      "Expected a value but found null.");
  }
  requireType(value, json::value_t::object, path);
  MeetingSpeakerTarget target;
  std::string adapterText = requiredString(value, "adapter", path);
  auto adapter = meetingSpeakerAdapter(adapterText);
  if (!adapter) {
    throw MeetingSpeakerDecodingError(
        Kind::dataCorrupted, memberPath(path, "adapter"),
        "Cannot initialize MeetingSpeakerAdapter from \"" + adapterText + "\".");
  }
  target.adapter = *adapter;
  target.sourceBundleId = requiredString(value, "sourceBundleId", path);
  target.engineBundleId = requiredString(value, "engineBundleId", path);
  const json& versions = requiredArray(value, "acceptedEngineVersions", path);
  const std::string versionsPath = memberPath(path, "acceptedEngineVersions");
  for (size_t index = 0; index < versions.size(); ++index) {
    // For the second version of the first target this gives
    // "enabledTargets[0].acceptedEngineVersions[1]".
    const std::string elementPath = versionsPath + "[" + std::to_string(index) + "]";
    if (versions[index].is_null()) {
      throw MeetingSpeakerDecodingError(Kind::valueNotFound, elementPath,
                                        "Expected a value but found null.");
    }
    requireType(versions[index], json::value_t::string, elementPath);
    target.acceptedEngineVersions.push_back(versions[index].get<std::string>());
  }
  return target;
}

}  // namespace

MeetingSpeakerStartOptions MeetingSpeakerStartOptions::decode(std::string_view text) {
  json document;
  try {
    document = json::parse(text);
  } catch (const json::exception& error) {
    // Library exceptions are translated here, so callers meet one error type for malformed text
    // and wrong content alike.
    throw MeetingSpeakerDecodingError(
        Kind::dataCorrupted, "", std::string("The given data was not valid JSON. ") + error.what());
  }
  // A top-level null ends here as a type mismatch, unlike a null target, which counts as a missing
  // value.
  requireType(document, json::value_t::object, "");

  MeetingSpeakerStartOptions options;
  options.recordingSessionId = requiredString(document, "recordingSessionId", "");
  options.readerInstanceId = requiredString(document, "readerInstanceId", "");
  const json& targets = requiredArray(document, "enabledTargets", "");
  // Order is kept, because the first target supplies the snapshot header when no surface is
  // chosen. One bad target fails the whole decode, while an empty array is accepted.
  for (size_t index = 0; index < targets.size(); ++index) {
    options.enabledTargets.push_back(
        decodeTarget(targets[index], "enabledTargets[" + std::to_string(index) + "]"));
  }
  return options;
}

}  // namespace sablewick
