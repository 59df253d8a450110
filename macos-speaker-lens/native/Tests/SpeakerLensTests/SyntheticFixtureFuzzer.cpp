// Feeds arbitrary bytes to the fixture decoder and every decoded tree to the three parsers and
// adapters, which must never crash, throw or loop; a decoded fixture must encode and decode back
// to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "Concurrency/VirtualClock.h"
#include "SpeakerLens/MeetChromiumAdapter.h"
#include "SpeakerLens/MeetingSpeakerDecodingError.h"
#include "SpeakerLens/SyntheticFixture.h"
#include "SpeakerLens/TeamsAdapter.h"
#include "SpeakerLens/ZoomAdapter.h"

using namespace sablewick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  SyntheticFixture fixture;
  try {
    fixture = SyntheticFixture::decode(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const MeetingSpeakerDecodingError&) {
    return 0;
  }
  if (!(SyntheticFixture::decode(encodeJSON(fixture)) == fixture)) std::abort();

  // Time stands still, so every run of an input takes the same path.
  static const auto clock = std::make_shared<platform::VirtualClock>();
  MeetTraversalLimits limits;
  limits.maxParticipants = 8;
  const AXNodeList windows = fixture.windowNodes();
  MeetChromiumAdapter meet(MeetSnapshotParser(limits, clock));
  TeamsAdapter teams(TeamsSnapshotParser(limits, clock));
  ZoomAdapter zoom(ZoomSnapshotParser(limits, clock));
  // Twice, so the name history sees a second poll.
  for (int poll = 0; poll < 2; ++poll) {
    meet.parse(windows);
    teams.parse(windows);
    zoom.parse(windows);
  }
  return 0;
}
