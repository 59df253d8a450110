// LFM3AudioConfig holds what every part of the audio language-model recogniser shares: its
// constants and special token ids, the chat prompt of an offline transcription, the rule that
// cuts long recordings at quiet points, and the free-disk query the loader consults. Everything
// here is stateless and may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sonarelle::LFM3AudioConfig {

// Hz, of all audio the recogniser takes.
inline constexpr int sampleRate = 16000;
// Width of a language-model row: token embeddings and audio rows alike.
inline constexpr int hiddenSize = 2048;

// Tokens per call of the encoder functions loaded for offline use, in this order; each function
// is named "n" followed by the count.
inline constexpr std::array<int, 2> offlineEncoderTokens = {96, 375};
// Backbone call plans with these row counts load their stage models on first use.
const std::set<int>& deferredPrefillRows();

namespace Token {
// Never generated; 125031 stands for one audio row in a prompt.
const std::set<std::int32_t>& placeholders();
// Ends an offline transcription.
const std::set<std::int32_t>& eos();
}  // namespace Token

// The chat text before and after the audio rows of an offline transcription.
struct Prompt {
  std::string prefix;
  std::string suffix;
};

// asrPrompt asks for plain transcription without a language, else for one in `language`,
// which is inserted as it stands (an empty text included).
Prompt asrPrompt(std::optional<std::string_view> language);

// splitLongAudio cuts a recording into consecutive views of `samples` that cover every sample
// once, in order. Durations are seconds. A recording of at most `singlePass` (or at most
// `maxSegment`) seconds stays whole; a longer one is cut into segments of at most `maxSegment`
// seconds, each cut in the middle of the quietest 20 ms window of the last `search` seconds
// before the segment's latest end. Preconditions, checked: every duration finite; once cutting
// is needed, a window of at least one sample, a search span longer than the window and no longer
// than a segment.
std::vector<std::span<const float>> splitLongAudio(std::span<const float> samples,
                                                   double maxSegment, double singlePass,
                                                   double search, int sampleRate);

// freeDiskBytes is the space available on the volume that holds the user's caches (the nearest
// existing folder of it), or nothing when that cannot be read. Never throws.
std::optional<std::int64_t> freeDiskBytes();

// FreeDiskBytesOverride makes freeDiskBytes answer with `query` instead of the volume for as
// long as it lives, process-wide, so tests can stand for any amount of free space. Overrides
// nest: the one before comes back when this one ends. Install and remove from one thread,
// outside the code under test.
class FreeDiskBytesOverride {
 public:
  using Query = std::function<std::optional<std::int64_t>()>;

  explicit FreeDiskBytesOverride(Query query);
  // Answers `bytes` (nothing for unknown) on every call.
  explicit FreeDiskBytesOverride(std::optional<std::int64_t> bytes);
  ~FreeDiskBytesOverride();
  FreeDiskBytesOverride(const FreeDiskBytesOverride&) = delete;
  FreeDiskBytesOverride& operator=(const FreeDiskBytesOverride&) = delete;

 private:
  Query previous_;
};

}  // namespace sonarelle::LFM3AudioConfig
