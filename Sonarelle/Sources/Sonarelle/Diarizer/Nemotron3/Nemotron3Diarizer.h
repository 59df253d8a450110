// Nemotron3Diarizer runs the Nemotron 3 speaker-cache model over 16 kHz mono audio and returns,
// for every 10 ms frame, the activity probability of each of 8 speaker slots (frame-major, 8
// values a frame). It offers
//   - a whole-buffer run, processComplete, which can skip chunks a speech mask marks silent;
//   - a streaming run: appendAudio any number of times, processBufferedAudio whenever results
//     are wanted, finishStream once at the end, reset before the next stream; concatenated,
//     the streamed results equal processComplete of the same audio frame for frame;
//   - step, one chunk from features the caller made;
//   - segments, which cuts probabilities into timed single-speaker stretches.
//
// Threading: no lock; calls on one diarizer must not overlap. Every call runs on the caller's
// thread and blocks it while the model runs. Diarizers over separate model records may run on
// separate threads.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "Diarizer/Nemotron3/Nemotron3Config.h"
#include "Diarizer/Nemotron3/Nemotron3Models.h"
#include "Diarizer/Nemotron3/Nemotron3Records.h"
#include "Diarizer/Nemotron3/Nemotron3StateUpdater.h"
#include "Diarizer/Nemotron3/Nemotron3StreamingFrontend.h"
#include "Diarizer/Nemotron3/Nemotron3StreamingState.h"
#include "Shared/AppLogger.h"

namespace sonarelle {

class Nemotron3Diarizer {
 public:
  // Where the time of the last processComplete went, seconds.
  struct PipelineProfile {
    double melSeconds = 0;           // making the mel calculator and the features
    double chunkSliceSeconds = 0;    // cutting chunks out of the features
    double inferenceSeconds = 0;     // wall time of the model runs
    double inputPrepSeconds = 0;     // input preparation inside the runs
    double predictSeconds = 0;       // predictions inside the runs
    double readbackSeconds = 0;      // output read-back inside the runs
    double stateUpdateSeconds = 0;   // speaker-cache and FIFO updates
    double outputAppendSeconds = 0;  // appending chunk results to the output
    double totalSeconds = 0;         // the whole call
    int chunkCount = 0;              // chunks run through the model
    int skippedChunks = 0;           // chunks the speech mask skipped
  };

  struct CompleteResult {
    std::vector<float> probabilities;  // frameCount × numSpeakers, frame-major
    int frameCount = 0;                // 10 ms frames: (samples + 112) / 160 + 1, 0 for none
  };

  // `models` must have been built for `config`'s geometry.
  Nemotron3Diarizer(Nemotron3Config config, Nemotron3Models models);

  // reset starts over: fresh state, empty stream, not finished. lastProfile stays.
  void reset();

  // appendAudio adds 16 kHz mono samples to the stream. Throws Nemotron3Error (invalidState)
  // and appends nothing after finishStream until reset.
  void appendAudio(std::span<const float> samples);
  // processBufferedAudio runs every chunk whose core and right context have arrived and returns
  // their results in order; nothing after finishStream.
  std::vector<Nemotron3ChunkResult> processBufferedAudio();
  // finishStream runs what is left of the stream, once; later calls return nothing. The results
  // hold at most one frame per 10 ms of audio received.
  std::vector<Nemotron3ChunkResult> finishStream();
  // On a model failure the streaming calls throw it; the chunks run before it in that call have
  // advanced the state and streamedFrameCount, and the failing chunk is not offered again.

  // step runs one chunk of caller-made features (chunkMelFrames × 128, frame-major) holding
  // `chunkMelLength` real frames with the given left and right context, all in mel frames, on
  // the current state. The stream and lastProfile are untouched.
  Nemotron3ChunkResult step(std::span<const float> chunkFeatures, int chunkMelLength,
                            int leftOffsetMel, int rightOffsetMel);

  // processComplete diarizes a whole recording from a fresh state. With a speech mask (one
  // flag per 10 ms frame; frames past its end count as silence) a chunk without speech in its
  // core is skipped and gives zeros. On a model failure nothing is returned, lastProfile keeps
  // its value and the state holds the chunks run before the failure.
  CompleteResult processComplete(std::span<const float> samples);
  CompleteResult processComplete(std::span<const float> samples,
                                 const std::vector<bool>& speechMask);

  // segments cuts frame-major probabilities into single-speaker stretches: a frame is active
  // when its probability is above `threshold`; runs shorter than minDurationSeconds (compared
  // in single precision) are dropped; the result is sorted by start, stably, so equal starts
  // stay in slot order. Frames past the probabilities count as inactive; negative counts give
  // nothing.
  static std::vector<Nemotron3Segment> segments(std::span<const float> probabilities,
                                                int frameCount, int numSpeakers, float threshold,
                                                float frameSeconds, float minDurationSeconds);

  const Nemotron3Config& config() const { return config_; }
  const Nemotron3Models& models() const { return models_; }
  const Nemotron3StreamingState& state() const { return state_; }
  bool streamFinished() const { return streamFinished_; }
  // 10 ms frames handed out by the streaming calls since the last reset.
  int streamedFrameCount() const { return streamedFrameCount_; }
  const PipelineProfile& lastProfile() const { return lastProfile_; }

 private:
  struct ChunkRun {
    Nemotron3ChunkResult result;
    Nemotron3Models::Output output;  // timings only; the arrays are released
    double updateSeconds = 0;
  };
  ChunkRun runChunk(std::span<const float> features, int length, int leftOffset, int rightOffset);
  std::vector<Nemotron3ChunkResult> runStream(bool final);
  CompleteResult complete(std::span<const float> samples, const std::vector<bool>* speechMask);

  Nemotron3Config config_;
  Nemotron3Models models_;
  Nemotron3StateUpdater updater_;
  Nemotron3StreamingState state_;
  AppLogger logger_;
  Nemotron3StreamingFrontend frontend_;
  bool streamFinished_ = false;
  int streamedFrameCount_ = 0;
  PipelineProfile lastProfile_;
};

}  // namespace sonarelle
