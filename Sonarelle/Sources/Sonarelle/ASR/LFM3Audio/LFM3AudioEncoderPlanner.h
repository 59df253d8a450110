// LFM3AudioEncoderPlanner cuts log-mel frames into calls of the streaming audio encoder. A call
// of T tokens takes 8T new frames after 8 frames of left context (the frames that end at the
// previous call's last token), masks for the time steps that are valid after the encoder's two
// 2× downsampling stages, and a sliding attention mask over the model's cached key/value
// positions and the call's own tokens. One output token stands for 8 frames (80 ms).
//
// A plain value, used by one owner; not thread-safe.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "ASR/LFM3Audio/LFM3AudioMelBuffer.h"

namespace sonarelle {

// LFM3AudioEncoderCall is the data of one encoder call of T tokens.
struct LFM3AudioEncoderCall {
  std::vector<float> mel;   // 128 × (8T + 8), row-major by mel bin: 8 context columns, then new
                            // frames, zeros after them
  std::vector<float> m1;    // 4T + 4: 1 where a step after the first downsampling is valid
  std::vector<float> m2;    // 2T + 2: the same after the second
  std::vector<float> mask;  // T × (fifo + T): 0 where a token may attend to a key, −30000 elsewhere
  int outputRows = 0;       // how many of the T output rows are real tokens
};

struct LFM3AudioEncoderPlanner {
  static constexpr int kContextFrames = 8;
  static constexpr int kFramesPerToken = 8;

  // T, F (key/value positions the model caches) and W (attention window, in tokens).
  // Precondition: T ≥ 1, F ≥ 0.
  LFM3AudioEncoderPlanner(int tokensPerCall, int fifo, int window);

  int tokensPerCall;
  int fifo;
  int window;
  LFM3AudioMelBuffer pending;  // frames not given to a call yet
  std::optional<std::vector<float>> context;  // 128 × 8, none before the first call
  int tokens = 0;  // output tokens planned so far
  bool finished = false;

  // push adds `mel` and returns the calls now ready: every whole 8T frames, and with `isFinal`
  // the rest (one call with no frames when nothing was planned in this push). After the final
  // push nothing more is planned.
  std::vector<LFM3AudioEncoderCall> push(const LFM3AudioMelBuffer& mel, bool isFinal);

  // makeCall is one call over `count` frames of `mel` from column `start` (count ≤ 8T).
  LFM3AudioEncoderCall makeCall(const LFM3AudioMelBuffer& mel, int start, int count, bool final);
  // stageMasks is (m1, m2) for `length` valid input frames; `first` masks the empty context.
  std::pair<std::vector<float>, std::vector<float>> stageMasks(bool first, int length) const;
};

}  // namespace sonarelle
