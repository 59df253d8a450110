/*
 * Converts adapters to their texts and back; the reverse direction compares against the forward
 * one, so each text is spelled in one place.
 */
#include "SpeakerLens/MeetingSpeakerAdapter.h"

namespace sablewick {

std::string_view rawValue(MeetingSpeakerAdapter adapter) {
  switch (adapter) {
    case MeetingSpeakerAdapter::meetChromium:
      return "meetChromium";
    case MeetingSpeakerAdapter::zoom:
      return "zoom";
    case MeetingSpeakerAdapter::teams:
      return "teams";
  }
  return "";
}

std::optional<MeetingSpeakerAdapter> meetingSpeakerAdapter(std::string_view text) {
  // An adapter left out of this list could not be found by its text.
  for (auto adapter : {MeetingSpeakerAdapter::meetChromium, MeetingSpeakerAdapter::zoom,
                       MeetingSpeakerAdapter::teams}) {
    if (rawValue(adapter) == text) return adapter;
  }
  return std::nullopt;
}

}  // namespace sablewick
