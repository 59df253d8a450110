// Helpers of the reader's tests: the fixture cases under Fixtures/ (a window tree in the synthetic
// format together with the parse result it must give), readable printing of parse results, and a
// node that moves a virtual clock when it is read, for deadline tests.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "Concurrency/VirtualClock.h"
#include "SpeakerLens/AXNode.h"
#include "SpeakerLens/ParsedMeetSnapshot.h"
#include "SpeakerLens/SyntheticFixture.h"

namespace sablewick {

// Lets a failed EXPECT_EQ show the results it compared.
void PrintTo(const ParsedMeetSnapshot& parsed, std::ostream* out);
void PrintTo(const MeetingSpeakerParticipant& participant, std::ostream* out);

namespace test {

// A virtual clock that stays where it is unless a test moves it, so deadlines never pass by
// themselves.
std::shared_ptr<platform::VirtualClock> virtualClock();

// One file of Fixtures/<folder>/: its "windows", the "expected" result ("blindReason",
// "participants", "rosterIncomplete") and, for Zoom, an optional "knownSelfName".
struct FixtureCase {
  std::string file;
  std::string summary;
  SyntheticFixture fixture;
  ParsedMeetSnapshot expected;
  std::optional<std::string> knownSelfName;
};

// Every case of Fixtures/<folder>/, in file-name order.
std::vector<FixtureCase> fixtureCases(std::string_view folder);

// Runs `parse` on every case of Fixtures/<folder>/ and expects each case's result.
void expectFixtureResults(std::string_view folder,
                          const std::function<ParsedMeetSnapshot(const FixtureCase&)>& parse);

// The windows of a fixture document given as text.
AXNodeList windowsFrom(std::string_view json);

// A fixture document with one window holding `tilesJSON` (node objects separated by commas).
std::string oneWindow(const std::string& tilesJSON);

// One Meet window with a tile per name, the tile of `speaker` marked as speaking.
AXNodeList meetRoster(const std::vector<std::string>& names, const std::string& speaker);

// Wraps `node`; reading its children moves `clock` on by `step` first, as a slow application
// would. Its children are wrapped alike, so every level of the tree costs `step`.
class SlowNode : public AXNode {
 public:
  SlowNode(std::shared_ptr<const AXNode> node, std::shared_ptr<platform::VirtualClock> clock,
           platform::Clock::Duration step);

  std::optional<std::string> axRole() const override { return node_->axRole(); }
  std::optional<std::string> axTitle() const override { return node_->axTitle(); }
  std::optional<std::string> axValue() const override { return node_->axValue(); }
  std::optional<std::string> axDescription() const override { return node_->axDescription(); }
  std::optional<std::string> axIdentifier() const override { return node_->axIdentifier(); }
  std::vector<std::string> axDOMClassList() const override { return node_->axDOMClassList(); }
  AXNodeList axChildren() const override;

 private:
  std::shared_ptr<const AXNode> node_;
  std::shared_ptr<platform::VirtualClock> clock_;
  platform::Clock::Duration step_;
};

AXNodeList slowWindows(const AXNodeList& windows, std::shared_ptr<platform::VirtualClock> clock,
                       platform::Clock::Duration step);

}  // namespace test
}  // namespace sablewick
