// MeetingSpeakerAdapter names the adapter that reads one kind of meeting. Its raw value is the
// adapter's text in the start options, in snapshots and in a surface identity; no other text
// names an adapter.
#pragma once

#include <optional>
#include <string_view>

namespace sablewick {

enum class MeetingSpeakerAdapter {
  meetChromium,  // "meetChromium": Google Meet in a Chromium-family browser or a Meet app window
  zoom,          // "zoom": the Zoom application
  teams,         // "teams": Microsoft Teams
};

std::string_view rawValue(MeetingSpeakerAdapter adapter);
// The adapter whose raw value is exactly `text`, or nothing.
std::optional<MeetingSpeakerAdapter> meetingSpeakerAdapter(std::string_view text);

}  // namespace sablewick
