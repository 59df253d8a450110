// Feeds arbitrary bytes to the start-options decoder, which must either decode or throw its
// decoding error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "SpeakerLens/MeetingSpeakerDecodingError.h"
#include "SpeakerLens/MeetingSpeakerStartOptions.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    sablewick::MeetingSpeakerStartOptions::decode(
        std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const sablewick::MeetingSpeakerDecodingError&) {
  }
  return 0;
}
