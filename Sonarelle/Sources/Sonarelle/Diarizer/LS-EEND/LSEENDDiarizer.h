// LSEENDDiarizer is the streaming LS-EEND speaker diarizer behind the Diarizer protocol. Callers
// push audio at any rate, process whatever has accumulated, and read speaker activity from the
// DiarizerTimeline it owns. Every model step's frames are posted as finalized (there is no
// look-ahead); the first convDelay output frames of a stream are the model's start-up and never
// reach the timeline. Besides streaming it diarizes whole buffers and files, and enrols a
// speaker: a short clip of one voice runs through the model, the slot that claims it is named,
// and the model's memory keeps the voice for the stream that follows.
//
// Life cycle: construct with a model (or load one: initialize), addAudio / process as audio
// arrives, finalizeSession() at the end; reset() between streams; cleanup() drops the model.
//
// Threading: no lock of its own, so calls on one diarizer must not overlap. The model, the
// feature provider and the timeline guard themselves; one model may serve several diarizers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "Diarizer/DiarizerTimeline/Diarizer.h"
#include "Diarizer/DiarizerTimeline/DiarizerTimelineConfig.h"
#include "Diarizer/LS-EEND/LSEENDFeatureProvider.h"
#include "Diarizer/LS-EEND/LSEENDModel.h"
#include "ModelNames/LseendModelNames.h"
#include "ModelRuntime/MLModelConfiguration.h"
#include "Shared/AppLogger.h"
#include "Shared/Download/DownloadProgress.h"

namespace sonarelle {

class LSEENDDiarizer : public Diarizer {
 public:
  // The timeline configuration used when none is given: one slot and 0.1 s frames until a model
  // sets its own, thresholds 0.5, no pads or minimums.
  static DiarizerTimelineConfig defaultTimelineConfig();

  // No model: isAvailable is false until initialize.
  explicit LSEENDDiarizer(std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);
  // With `model`; throws when the feature provider cannot be made.
  explicit LSEENDDiarizer(std::shared_ptr<LSEENDModel> model,
                          std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);
  // With the hub's model of `variant` at `stepSize` from the default models directory, on the
  // CPU. Throws what LSEENDModel::loadFromHuggingFace throws.
  LSEENDDiarizer(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                 std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);
  LSEENDDiarizer(const LSEENDDiarizer&) = delete;
  LSEENDDiarizer& operator=(const LSEENDDiarizer&) = delete;

  // initialize installs `model` with a fresh stream and a new empty timeline (the old speakers
  // are gone). Nothing changes when the feature provider cannot be made.
  void initialize(std::shared_ptr<LSEENDModel> model);
  // initialize with the hub's model; `progressHandler` is accepted and not called.
  void initialize(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                  const std::optional<std::filesystem::path>& cacheDirectory,
                  platform::MLComputeUnits computeUnits,
                  const DownloadProgressHandler& progressHandler = {});

  const std::shared_ptr<LSEENDModel>& model() const { return model_; }
  const std::shared_ptr<LSEENDFeatureProvider>& session() const { return session_; }
  const DiarizerTimelineConfig& timelineConfig() const { return timelineConfig_; }
  // setTimeline replaces the timeline the diarizer posts to.
  void setTimeline(std::shared_ptr<DiarizerTimeline> timeline);

  // Diarizer. Without a model every operation that needs one throws LSEENDError::notInitialized
  // (addAudio of no samples excepted). Errors of the provider, the model and the timeline pass
  // through; a call whose steps fail posts nothing, though the steps already run have moved the
  // stream on.
  bool isAvailable() const override { return isAvailable_; }
  std::int64_t numFramesProcessed() const override;
  std::optional<std::int64_t> targetSampleRate() const override { return targetSampleRate_; }
  std::optional<double> modelFrameHz() const override { return modelFrameHz_; }
  std::optional<std::int64_t> numSpeakers() const override { return numSpeakers_; }
  std::shared_ptr<DiarizerTimeline> timeline() const override { return timeline_; }
  void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) override;
  std::optional<DiarizerTimelineUpdate> process() override;
  std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                std::optional<double> sourceSampleRate) override;
  // processComplete starts a new stream and diarizes the whole buffer. keepingEnrolledSpeakers
  // nullopt keeps the speakers only while the timeline has no segments (enrolled speakers alone).
  // progressCallback gets (samples at the model's rate covered, samples expected, steps done)
  // after each step.
  std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                    std::optional<double> sourceSampleRate,
                                                    std::optional<bool> keepingEnrolledSpeakers,
                                                    bool finalizeOnCompletion,
                                                    ProgressCallback progressCallback) override;
  // The same for an audio file; the file is read first, so a read error changes nothing.
  std::shared_ptr<DiarizerTimeline> processComplete(const platform::URL& audioFileURL,
                                                    std::optional<bool> keepingEnrolledSpeakers,
                                                    bool finalizeOnCompletion,
                                                    ProgressCallback progressCallback) override;
  void reset() override;
  // cleanup drops model and provider; the timeline stays as it is.
  void cleanup() override;
  // enrollSpeaker runs `withAudio` through the model and names the slot that claims it most: a
  // slot outside the occupied ones (named slots with a name, every speaker's slot without one)
  // wins over one inside, else the higher score (speech × frames); ties keep the lower slot. With
  // a name, a chosen slot that already has one fails unless overwritingAssignedSpeakerName. On
  // success the timeline restarts with its speakers kept and the model keeps the voice; on
  // failure (no speech, no qualifying slot) the result is null and the provider, the timeline and
  // numFramesProcessed are exactly as before. Errors of the steps pass through without rollback.
  std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> withAudio,
                                                 std::optional<double> sourceSampleRate,
                                                 std::optional<std::string> named,
                                                 bool overwritingAssignedSpeakerName) override;
  // finalizeSession drains the right context with silence, runs the last steps, finalizes the
  // timeline and returns the last update; nothing when already finalized.
  std::optional<DiarizerTimelineUpdate> finalizeSession() override;

 private:
  void install(std::shared_ptr<LSEENDModel> model, std::shared_ptr<LSEENDFeatureProvider> session);
  LSEENDFeatureProvider& requireSession() const;
  std::optional<DiarizerTimelineUpdate> flush(bool recordFrames,
                                              const ProgressCallback& progressCallback);
  void complete(bool recordFrames, bool finalizeOnCompletion,
                const ProgressCallback& progressCallback);
  void startCompleteStream(std::optional<bool> keepingEnrolledSpeakers);

  std::shared_ptr<LSEENDModel> model_;
  std::shared_ptr<LSEENDFeatureProvider> session_;
  std::shared_ptr<DiarizerTimeline> timeline_;
  bool isAvailable_ = false;
  std::optional<std::int64_t> targetSampleRate_;
  std::optional<double> modelFrameHz_;
  std::optional<std::int64_t> numSpeakers_;
  std::int64_t framesFedToModel_ = 0;  // output frames of recorded steps since the stream began
  DiarizerTimelineConfig timelineConfig_;
  bool finalized_ = false;
  AppLogger logger_{"LSEENDDiarizer"};
};

}  // namespace sonarelle
