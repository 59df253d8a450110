/*
 * Turns fixture files and small JSON texts into window trees for the parser tests. A fixture file
 * is read once as text and decoded twice, as a window tree and as plain JSON for the expected
 * result; the caller's parse function is then run on the tree and its result compared. Trees built
 * in code take the same route through the fixture decoder. The slow wrappers share one virtual
 * clock with the test, so that reading a tree uses up time.
 */
#include "SpeakerLensTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace sablewick {

// Both printers must stay in the namespace of the types they print, because GoogleTest finds them
// through argument-dependent lookup.
void PrintTo(const MeetingSpeakerParticipant& participant, std::ostream* out) {
  *out << "{" << participant.participantKey << " \"" << participant.displayName << "\""
       << (participant.active ? " active" : "") << (participant.isSelf ? " self" : "");
  // Nothing is printed when the state is unknown, which keeps it apart from a known "unmuted".
  if (participant.audioMuted) *out << (*participant.audioMuted ? " muted" : " unmuted");
  *out << "}";
}

void PrintTo(const ParsedMeetSnapshot& parsed, std::ostream* out) {
  *out << "{blindReason: " << parsed.blindReason.value_or("none") << ", participants: [";
  for (const auto& participant : parsed.participants) PrintTo(participant, out);
  *out << "]" << (parsed.rosterIncomplete ? ", rosterIncomplete" : "") << "}";
}

namespace test {
namespace {

std::string readFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Optional keys that are absent leave their fields empty or false, while a missing required key
// throws, so an incomplete fixture cannot pass as an empty expectation.
ParsedMeetSnapshot expectedResult(const nlohmann::json& expected) {
  ParsedMeetSnapshot result;
  if (expected.contains("blindReason")) result.blindReason = expected["blindReason"];
  result.rosterIncomplete = expected.value("rosterIncomplete", false);
  for (const auto& entry : expected.at("participants")) {
    MeetingSpeakerParticipant participant;
    participant.participantKey = entry.at("participantKey");
    participant.displayName = entry.at("displayName");
    participant.active = entry.at("active");
    participant.isSelf = entry.at("isSelf");
    if (entry.contains("audioMuted")) participant.audioMuted = entry["audioMuted"].get<bool>();
    result.participants.push_back(std::move(participant));
  }
  return result;
}

}  // namespace

std::shared_ptr<platform::VirtualClock> virtualClock() {
  return std::make_shared<platform::VirtualClock>();
}

std::vector<FixtureCase> fixtureCases(std::string_view folder) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::path(SPEAKER_LENS_FIXTURES) / folder)) {
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  }
  // Directory iteration has no fixed order; sorting keeps the order of cases the same on every
  // run.
  std::sort(files.begin(), files.end());

  std::vector<FixtureCase> cases;
  for (const auto& path : files) {
    const std::string text = readFile(path);
    const auto document = nlohmann::json::parse(text);
    FixtureCase fixtureCase;
    fixtureCase.file = path.filename().string();
    fixtureCase.summary = document.at("case");
    // The decoder ignores the keys it does not know, so the expectation can sit beside the tree.
    fixtureCase.fixture = SyntheticFixture::decode(text);
    fixtureCase.expected = expectedResult(document.at("expected"));
    if (document.contains("knownSelfName")) fixtureCase.knownSelfName = document["knownSelfName"];
    cases.push_back(std::move(fixtureCase));
  }
  return cases;
}

void expectFixtureResults(std::string_view folder,
                          const std::function<ParsedMeetSnapshot(const FixtureCase&)>& parse) {
  const auto cases = fixtureCases(folder);
  // Without this check a folder holding no JSON files would pass with nothing compared.
  EXPECT_FALSE(cases.empty()) << "no fixtures in " << folder;
  for (const auto& fixtureCase : cases) {
    SCOPED_TRACE(fixtureCase.file + ": " + fixtureCase.summary);
    EXPECT_EQ(parse(fixtureCase), fixtureCase.expected);
  }
}

AXNodeList windowsFrom(std::string_view json) {
  return SyntheticFixture::decode(json).windowNodes();
}

std::string oneWindow(const std::string& tilesJSON) {
  return R"({"windows":[{"role":"AXWindow","children":[)" + tilesJSON + "]}]}";
}

// Names are pasted in unescaped, so they must not contain quotes or backslashes. The speaker is
// matched by name: one that is not in the list marks no tile, and a repeated name marks each of
// its tiles.
AXNodeList meetRoster(const std::vector<std::string>& names, const std::string& speaker) {
  std::string tiles;
  for (const auto& name : names) {
    if (!tiles.empty()) tiles += ",";
    tiles += R"({"domClassList":["dkjMxf")";
    if (name == speaker) tiles += R"(,"kssMZb")";
    tiles += R"(],"children":[{"role":"AXStaticText","value":")" + name + R"("}]})";
  }
  return windowsFrom(oneWindow(tiles));
}

SlowNode::SlowNode(std::shared_ptr<const AXNode> node,
                   std::shared_ptr<platform::VirtualClock> clock, platform::Clock::Duration step)
    : node_(std::move(node)), clock_(std::move(clock)), step_(step) {}

// The clock moves on every call, including repeated reads of the same node. With a step of 10 ms,
// reading a window's children and then one tile's children costs 20 ms.
AXNodeList SlowNode::axChildren() const {
  clock_->advance(step_);
  return slowWindows(node_->axChildren(), clock_, step_);
}

// Wrapping takes no virtual time by itself; only a later read of children does.
AXNodeList slowWindows(const AXNodeList& windows, std::shared_ptr<platform::VirtualClock> clock,
                       platform::Clock::Duration step) {
  AXNodeList wrapped;
  for (const auto& window : windows)
    wrapped.push_back(std::make_shared<SlowNode>(window, clock, step));
  return wrapped;
}

}  // namespace test
}  // namespace sablewick
