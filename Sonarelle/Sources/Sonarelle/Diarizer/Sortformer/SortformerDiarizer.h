// SortformerDiarizer is the streaming Sortformer diarizer behind the Diarizer protocol. Callers
// feed 16 kHz mono audio (or audio at any rate with its rate) in pieces of any size; the
// diarizer turns it into log-mel frames as soon as each frame's window is complete, cuts the
// frames into model chunks of a core with left and right context, runs each chunk through the
// model with the streaming speaker cache and FIFO, and posts the core's probabilities as
// finalized frames and the look-ahead's as tentative frames into its DiarizerTimeline, which
// cuts segments for four speaker slots. A stream equals the whole recording diarized at once
// (processComplete) up to rounding in its last frames.
//
// Life cycle: construct with a configuration, initialize (a model path or loaded models), then
// addAudio / process as audio arrives and finalizeSession() at the end; reset() between streams;
// cleanup() drops the model. processComplete diarizes a whole recording; enrollSpeaker primes
// the speaker cache with one named voice for the stream or recording that follows.
//
// Threading: one lock guards all state and every public operation holds it for its whole body,
// except rate conversion, model loading and the compatibility check. The timeline's lock is
// only ever taken inside it, never the reverse. The lock is not reentrant: a progress callback
// runs with it held and must not call back into the diarizer (that stops the process).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Diarizer/DiarizerTimeline/Diarizer.h"
#include "Diarizer/DiarizerTimeline/DiarizerLock.h"
#include "Diarizer/DiarizerTimeline/DiarizerTimelineConfig.h"
#include "Diarizer/Sortformer/SortformerConfig.h"
#include "Diarizer/Sortformer/SortformerModels.h"
#include "Diarizer/Sortformer/SortformerStateUpdater.h"
#include "Diarizer/Sortformer/SortformerStreamingState.h"
#include "ModelRuntime/MLModelConfiguration.h"
#include "Shared/AppLogger.h"
#include "Shared/AudioMelSpectrogram.h"

namespace sonarelle {

class SortformerDiarizer : public Diarizer {
 public:
  // The timeline takes `timelineConfig` with its slot count replaced by config.numSpeakers.
  explicit SortformerDiarizer(
      SortformerConfig config = SortformerConfig::default_(),
      DiarizerTimelineConfig timelineConfig = DiarizerTimelineConfig::sortformerDefault());
  SortformerDiarizer(const SortformerDiarizer&) = delete;
  SortformerDiarizer& operator=(const SortformerDiarizer&) = delete;

  // initialize loads the model at `mainModelPath` (SortformerModels::load), logs an error line
  // when the geometry the model declares differs from the configuration, and starts a fresh
  // stream with an empty timeline. Throws what loading throws; nothing changes then.
  void initialize(const std::filesystem::path& mainModelPath,
                  std::optional<platform::MLComputeUnits> computeUnits = std::nullopt);
  // initialize with models loaded elsewhere; the same check and fresh stream.
  void initialize(SortformerModels models);

  const SortformerConfig& config() const { return config_; }
  // A copy of the speaker cache and FIFO as they are now.
  SortformerStreamingState state() const;

  // Diarizer. Without a model, addAudio still buffers audio and computes mel frames, while
  // process, finalizeSession, processComplete and enrollSpeaker (for a clip with samples) throw
  // SortformerError::notInitialized. Audio added after finalizeSession() is dropped, with one
  // warning per stream, until reset(), cleanup() or a new initialize. Model, state-update and
  // conversion errors pass through; a call that fails posts nothing to the timeline.
  // Cancellation of the calling task is noticed between chunks (platform::CancellationError).
  bool isAvailable() const override;
  std::int64_t numFramesProcessed() const override;
  std::optional<std::int64_t> targetSampleRate() const override;
  std::optional<double> modelFrameHz() const override;
  std::optional<std::int64_t> numSpeakers() const override;
  std::shared_ptr<DiarizerTimeline> timeline() const override;
  void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) override;
  std::optional<DiarizerTimelineUpdate> process() override;
  std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                std::optional<double> sourceSampleRate) override;
  // processComplete diarizes a whole recording and returns the diarizer's own timeline.
  // keepingEnrolledSpeakers true keeps the speaker cache and the timeline's speakers, false
  // starts from a fresh cache without speakers, and nullopt keeps them only when no audio was
  // streamed since the last reset or enrolment. progressCallback receives, after each chunk, the
  // samples done (never more than the total), the total and the chunks done. The trailing
  // look-ahead frames end finalized only with finalizeOnCompletion. The streaming input starts
  // afresh afterwards, with the speaker cache as the recording left it.
  std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                    std::optional<double> sourceSampleRate,
                                                    std::optional<bool> keepingEnrolledSpeakers,
                                                    bool finalizeOnCompletion,
                                                    ProgressCallback progressCallback) override;
  // The same for an audio file, read and converted to 16 kHz mono; read errors pass through.
  std::shared_ptr<DiarizerTimeline> processComplete(const platform::URL& audioFileURL,
                                                    std::optional<bool> keepingEnrolledSpeakers,
                                                    bool finalizeOnCompletion,
                                                    ProgressCallback progressCallback) override;
  // reset starts a fresh stream: fresh cache, empty timeline without speakers; keeps the model.
  void reset() override;
  // cleanup drops the model and empties the state.
  void cleanup() override;
  // enrollSpeaker runs a clip of one voice through the model and names the slot that speaks
  // most in it; the speaker cache and FIFO keep the voice for what follows. Never throws for
  // too little audio (at least frameDurationSeconds × (chunkLen + chunkRightContext)), no speech
  // or a slot already named (unless overwritingAssignedSpeakerName): it logs a warning and
  // returns nullptr. An empty clip returns nullptr even without a model. Afterwards the
  // timeline holds the speakers it had plus the enrolled one, and no segments.
  std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> withAudio,
                                                 std::optional<double> sourceSampleRate,
                                                 std::optional<std::string> named,
                                                 bool overwritingAssignedSpeakerName) override;
  // finalizeSession runs the rest of the stream without waiting for look-ahead, posts it and the
  // trailing tentative frames as finalized, and finalizes the timeline; nullopt when nothing was
  // posted or the stream was already finalized.
  std::optional<DiarizerTimelineUpdate> finalizeSession() override;

 private:
  struct ChunkFeatures {
    std::vector<float> mel;
    int melLength;
    int leftOffset;
    int rightOffset;
  };

  // Whether audio at `sourceSampleRate` must be converted to the model's rate.
  static bool needsConversion(std::optional<double> sourceSampleRate);
  // The samples at the model's rate.
  std::vector<float> normalizeSamples(std::span<const float> samples,
                                      std::optional<double> sourceSampleRate) const;
  void intakeLocked(std::span<const float> samples);
  void warnDroppedAudioLocked();
  void resetMelStreamLocked();
  void resetBuffersLocked(bool keepingSpeakers);
  void preprocessAudioToFeaturesLocked();
  void emitMelFramesLocked(int count);
  void padAndEmitRemainingMelLocked();
  std::optional<ChunkFeatures> getNextChunkFeaturesLocked(bool isFinal);
  std::optional<DiarizerChunkResult> makeStreamingChunkLocked(bool isFinal);
  std::optional<DiarizerTimelineUpdate> processLocked(bool updateTimeline);
  // One model step and state update; the confirmed and tentative probabilities of the chunk.
  StreamingUpdateResult runChunkLocked(std::span<const float> mel, int melLength, int leftOffset,
                                       int rightOffset);
  void validateConfigMatch(const SortformerModels& models) const;
  void installModels(SortformerModels models);
  std::shared_ptr<DiarizerTimeline> processCompleteInternal(
      std::span<const float> samples, std::optional<bool> keepingEnrolledSpeakers,
      bool finalizeOnCompletion, const ProgressCallback& progressCallback);
  std::shared_ptr<DiarizerSpeaker> enrollSpeakerInternal(std::span<const float> samples,
                                                         const std::optional<std::string>& named,
                                                         bool overwritingAssignedSpeakerName);
  std::shared_ptr<DiarizerSpeaker> enrollFromClipLocked(std::span<const float> samples,
                                                        const std::optional<std::string>& named,
                                                        bool overwritingAssignedSpeakerName,
                                                        const std::string& who);
  int featureFrameCount() const;
  const float* featureFrame(int frame) const;
  void dropFeatureFrames(int count);

  mutable DiarizerLock lock_;
  const std::shared_ptr<DiarizerTimeline> timeline_;
  SortformerStreamingState state_;
  std::int64_t numFramesProcessed_ = 0;   // finalized frames posted since the last buffer reset
  std::int64_t realSamplesReceived_ = 0;  // samples since the last mel-stream reset, no padding
  bool finalized_ = false;
  const SortformerConfig config_;
  const AppLogger logger_;
  const SortformerStateUpdater stateUpdater_;
  std::optional<SortformerModels> models_;
  AudioMelSpectrogram melSpectrogram_;
  std::vector<float> audioBuffer_;  // from the first sample of the next mel frame's FFT frame
  float lastAudioSample_ = 0;       // the sample before audioBuffer_[0], for the pre-emphasis
  std::int64_t melFramesEmitted_ = 0;
  bool melInputExhausted_ = false;
  bool warnedDroppedAudio_ = false;
  // Mel frames from the left context of the next chunk on, melFeatures values a frame; the
  // first featureBufferStart_ frames are spent and wait to be erased in one move.
  std::vector<float> featureBuffer_;
  std::size_t featureBufferStart_ = 0;
  int startFeat_ = 0;  // frame (after the spent ones) where the next chunk's core starts
  std::int64_t diarizerChunkIndex_ = 0;  // chunks run since the last buffer reset
};

}  // namespace sonarelle
