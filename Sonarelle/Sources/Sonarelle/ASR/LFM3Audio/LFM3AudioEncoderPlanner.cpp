/*
 * Cuts a growing run of mel frames into fixed-size encoder calls and builds the masks that tell
 * real steps from padding. push collects frames in `pending` and hands whole blocks to makeCall,
 * which lays out the mel input, takes its step masks from stageMasks and derives the attention
 * mask from the number of tokens planned so far. `context` and `tokens` carry over from call to
 * call, so calls must be made in stream order and run against an encoder whose caches advanced in
 * step.
 */
#include "ASR/LFM3Audio/LFM3AudioEncoderPlanner.h"

#include <algorithm>
#include <tuple>

#include "Foundation/Precondition.h"

namespace sonarelle {

namespace {

constexpr int kMelBins = LFM3AudioMelBuffer::kMelBins;
constexpr float kBlocked = -30000.0f;

// The valid-step mask after `levels` 2× downsampling stages: `size` values, 1 at
// offset ..< offset + ceil(length / 2^levels).
std::vector<float> stageMask(int size, bool first, int length, int levels) {
  const int factor = 1 << levels;
  const int offset = first ? LFM3AudioEncoderPlanner::kContextFrames / factor : 0;
  std::vector<float> mask(static_cast<std::size_t>(size), 0.0f);
  // Rounds the length up, so a half-filled step counts as valid. With T = 12 a first call of 96
  // frames gives m1 an offset of 4 and an end of 4 + 48 = 52, its full size.
  const int end = std::min(size, offset + (length + factor - 1) / factor);
  for (int i = offset; i < end; ++i) mask[static_cast<std::size_t>(i)] = 1.0f;
  return mask;
}

}  // namespace

LFM3AudioEncoderPlanner::LFM3AudioEncoderPlanner(int tokensPerCall, int fifo, int window)
    : tokensPerCall(tokensPerCall), fifo(fifo), window(window) {
  platform::precondition(tokensPerCall >= 1 && fifo >= 0, "encoder calls need a token and no negative cache");
}

std::vector<LFM3AudioEncoderCall> LFM3AudioEncoderPlanner::push(const LFM3AudioMelBuffer& mel,
                                                                 bool isFinal) {
  std::vector<LFM3AudioEncoderCall> calls;
  if (finished) return calls;
  pending.append(mel);
  const int perCall = kFramesPerToken * tokensPerCall;
  int start = 0;
  while (pending.frames - start >= perCall) {
    // Exactly one block left is held back for the final call below, so 192 frames at T = 12 become
    // one ordinary and one final call, without an empty third.
    if (isFinal && pending.frames - start == perCall) break;
    calls.push_back(makeCall(pending, start, perCall, false));
    start += perCall;
  }
  if (!isFinal) {
    // Drops the planned frames; what stays is shorter than one block and leads the next push.
    if (start > 0) pending = pending.columns(start, pending.frames);
    return calls;
  }
  if (pending.frames > start || calls.empty()) {
    calls.push_back(makeCall(pending, start, pending.frames - start, true));
  }
  pending = LFM3AudioMelBuffer();
  finished = true;
  return calls;
}

LFM3AudioEncoderCall LFM3AudioEncoderPlanner::makeCall(const LFM3AudioMelBuffer& mel, int start,
                                                       int count, bool final) {
  const int perCall = kFramesPerToken * tokensPerCall;
  const int columns = perCall + kContextFrames;
  LFM3AudioEncoderCall call;
  call.mel.assign(static_cast<std::size_t>(kMelBins) * columns, 0.0f);
  for (int m = 0; m < kMelBins; ++m) {
    float* row = call.mel.data() + static_cast<std::size_t>(m) * columns;
    if (context) {
      std::copy_n(context->data() + static_cast<std::size_t>(m) * kContextFrames, kContextFrames, row);
    }
    const float* source = mel.data.data() + static_cast<std::size_t>(m) * mel.frames + start;
    std::copy_n(source, count, row + kContextFrames);
  }

  // Once a context exists its 8 columns are real input, so they count towards the valid length.
  std::tie(call.m1, call.m2) = stageMasks(!context, context ? count + kContextFrames : count);
  const int rows = final ? (count + kFramesPerToken - 1) / kFramesPerToken : count / kFramesPerToken;

  // Columns 0 ..< F are the cached positions, oldest first (only the last s hold tokens), then
  // the call's own tokens: each token sees itself and at most W − 1 tokens before it.
  const int width = fifo + tokensPerCall;
  call.mask.assign(static_cast<std::size_t>(tokensPerCall) * width, kBlocked);
  // The cache fills from its right end. With F = 31 and 12 tokens planned, v is 0 at column 19, so
  // columns 0 to 18 stay blocked and the new token j = 0 sees columns 19 to 31.
  const int cached = std::min(fifo, tokens);
  for (int j = 0; j < tokensPerCall; ++j) {
    const int u = cached + j;
    for (int c = 0; c < width; ++c) {
      const int v = cached + c - fifo;
      if (v >= 0 && v <= u && u - v < window) call.mask[static_cast<std::size_t>(j) * width + c] = 0.0f;
    }
  }

  // A final call of 20 frames yields 3 rows, so the context starts at frame 16 and its last 4
  // columns stay 0. A call with no rows keeps the old context.
  if (rows >= 1) {
    // The 8 frames that end at the last output token; frames past the call's read as 0.
    std::vector<float> next(static_cast<std::size_t>(kMelBins) * kContextFrames, 0.0f);
    const int from = kFramesPerToken * rows - kContextFrames;
    for (int m = 0; m < kMelBins; ++m) {
      for (int i = 0; i < kContextFrames; ++i) {
        const int frame = from + i;
        if (frame < count) {
          next[static_cast<std::size_t>(m) * kContextFrames + i] =
              mel.data[static_cast<std::size_t>(m) * mel.frames + start + frame];
        }
      }
    }
    context = std::move(next);
  }
  tokens += rows;
  call.outputRows = rows;
  return call;
}

std::pair<std::vector<float>, std::vector<float>> LFM3AudioEncoderPlanner::stageMasks(bool first,
                                                                                      int length) const {
  return {stageMask(4 * tokensPerCall + 4, first, length, 1),
          stageMask(2 * tokensPerCall + 2, first, length, 2)};
}

}  // namespace sonarelle
