/*
 * Feeds queued audio through a streaming speaker model and posts the resulting rows to a timeline.
 * Audio enters the feature provider in session_, and flush is the one place that pops ready
 * chunks, runs model_ on them and hands the rows over in a single call; process, complete,
 * finalizeSession and enrollSpeaker are built on it. install sets model, provider, timeline and
 * derived figures together, so they describe the same geometry. framesFedToModel_ tracks how much
 * of the start-up has passed and finalized_ whether the end was reached; reset and
 * startCompleteStream set both back along with the provider and the timeline.
 */
#include "Diarizer/LS-EEND/LSEENDDiarizer.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "Diarizer/LS-EEND/LSEENDError.h"
#include "Foundation/URL.h"

namespace sonarelle {

namespace {

using Guard = std::lock_guard<DiarizerLock>;

// Works on a copy and replaces just the two values the model dictates, so the caller's other
// settings survive a change of model.
DiarizerTimelineConfig configuredFor(DiarizerTimelineConfig config, const LSEENDMetadata& m) {
  config.numSpeakers = m.maxSpeakers;
  config.frameDurationSeconds = m.frameDurationSeconds;
  return config;
}

// The slot enrolment names: outside the occupied set beats inside it, then the higher score;
// the map's order (by slot) breaks ties.
std::int64_t chooseSlot(const std::map<std::int64_t, float>& scores,
                        const std::set<std::int64_t>& occupied) {
  // scores must not be empty: std::next on the end iterator is undefined. enrollSpeaker checks
  // this before the call.
  auto best = scores.begin();
  for (auto entry = std::next(best); entry != scores.end(); ++entry) {
    const bool entryInside = occupied.contains(entry->first);
    const bool bestInside = occupied.contains(best->first);
    const bool higher = entry->second > best->second;
    // With scores {0: 9, 1: 4, 2: 6} and slot 0 occupied, slot 1 replaces 0 despite its lower
    // score, then slot 2 beats 1 by 6 > 4. The strict comparison leaves a tie with the lower slot.
    const bool replaces = occupied.empty()  ? higher
                          : !entryInside    ? (bestInside || higher)
                                            : (bestInside && higher);
    if (replaces) best = entry;
  }
  return best->first;
}

}  // namespace

DiarizerTimelineConfig LSEENDDiarizer::defaultTimelineConfig() {
  return DiarizerTimelineConfig::defaultConfig(1, 0.1f);
}

LSEENDDiarizer::LSEENDDiarizer(std::optional<DiarizerTimelineConfig> timelineConfig)
    : timelineConfig_(timelineConfig.value_or(defaultTimelineConfig())) {
  timeline_ = std::make_shared<DiarizerTimeline>(timelineConfig_);
}

LSEENDDiarizer::LSEENDDiarizer(std::shared_ptr<LSEENDModel> model,
                               std::optional<DiarizerTimelineConfig> timelineConfig)
    : timelineConfig_(timelineConfig.value_or(defaultTimelineConfig())) {
  // The metadata is read in its own statement because the next one moves the model pointer away.
  auto session = std::make_shared<LSEENDFeatureProvider>(model->metadata());
  install(std::move(model), std::move(session));
}

LSEENDDiarizer::LSEENDDiarizer(ModelNames::LSEEND::Variant variant,
                               ModelNames::LSEEND::StepSize stepSize,
                               std::optional<DiarizerTimelineConfig> timelineConfig)
    : LSEENDDiarizer(LSEENDModel::loadFromHuggingFace(variant, stepSize, std::nullopt,
                                                      platform::MLComputeUnits::cpuOnly),
                     std::move(timelineConfig)) {}

void LSEENDDiarizer::initialize(std::shared_ptr<LSEENDModel> model) {
  auto session = std::make_shared<LSEENDFeatureProvider>(model->metadata());
  install(std::move(model), std::move(session));
}

void LSEENDDiarizer::initialize(ModelNames::LSEEND::Variant variant,
                                ModelNames::LSEEND::StepSize stepSize,
                                const std::optional<std::filesystem::path>& cacheDirectory,
                                platform::MLComputeUnits computeUnits,
                                const DownloadProgressHandler& progressHandler) {
  initialize(LSEENDModel::loadFromHuggingFace(variant, stepSize, cacheDirectory, computeUnits,
                                              progressHandler));
}

// Puts a model and its provider into service with a new timeline object; a pointer obtained
// earlier from timeline() keeps the old one.
void LSEENDDiarizer::install(std::shared_ptr<LSEENDModel> model,
                             std::shared_ptr<LSEENDFeatureProvider> session) {
  const LSEENDMetadata& m = model->metadata();
  timelineConfig_ = configuredFor(timelineConfig_, m);
  timeline_ = std::make_shared<DiarizerTimeline>(timelineConfig_);
  targetSampleRate_ = m.sampleRate;
  // The reciprocal of the frame duration: frames of 0.1 s give about 10 per second.
  modelFrameHz_ = 1.0 / static_cast<double>(m.frameDurationSeconds);
  numSpeakers_ = m.maxSpeakers;
  isAvailable_ = true;
  session->reset();
  model_ = std::move(model);
  session_ = std::move(session);
  framesFedToModel_ = 0;
  finalized_ = false;
}

// The timeline must not be null, since flush and numFramesProcessed use it unchecked.
// timelineConfig_ and the stream position stay as they are.
void LSEENDDiarizer::setTimeline(std::shared_ptr<DiarizerTimeline> timeline) {
  timeline_ = std::move(timeline);
}

// Asks the timeline rather than framesFedToModel_, which also counts the start-up frames.
std::int64_t LSEENDDiarizer::numFramesProcessed() const { return timeline_->numFinalizedFrames(); }

LSEENDFeatureProvider& LSEENDDiarizer::requireSession() const {
  if (!session_) throw LSEENDError::notInitialized();
  return *session_;
}

// Streaming

void LSEENDDiarizer::addAudio(std::span<const float> samples,
                              std::optional<double> sourceSampleRate) {
  if (samples.empty()) return;
  // Eager preprocessing turns the audio into mel frames now, so readyChunks in flush already
  // counts it.
  requireSession().enqueueAudio(samples, sourceSampleRate, true);
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::process() { return flush(true, {}); }

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::process(
    std::span<const float> samples, std::optional<double> sourceSampleRate) {
  addAudio(samples, sourceSampleRate);
  return process();
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::flush(
    bool recordFrames, const ProgressCallback& progressCallback) {
  if (!session_ || !model_) throw LSEENDError::notInitialized();
  const LSEENDMetadata& m = model_->metadata();
  // Audio samples behind one model step: a hop of 160, subsampling of 10 and chunk size of 5 would
  // give 8000.
  const std::int64_t stepSamples = m.hopLength * m.subsampling * m.chunkSize;
  // Read once, for the reservation and the progress total. The loop itself runs until the provider
  // has no further chunk.
  const std::int64_t ready = session_->readyChunks();
  const std::int64_t expected = ready * stepSamples;
  std::vector<float> predictions;
  predictions.reserve(static_cast<std::size_t>(ready * m.maxSpeakers * m.chunkSize));
  std::int64_t steps = 0;
  while (const std::shared_ptr<LSEENDInput> input = session_->emitNextChunk()) {
    if (recordFrames) {
      // Recorded steps replace the provider's own warm-up count. With convDelay 9 and chunkSize 5,
      // the steps get 5, 4 and then 0, so the count must be taken before framesFedToModel_
      // advances. The two counts part after an enrolment, which sets this one back to 0 but leaves
      // the provider's mask position alone.
      input->setWarmupFrames(static_cast<int>(
          std::max<std::int64_t>(0, std::min(m.chunkSize, m.convDelay - framesFedToModel_))));
      framesFedToModel_ += m.chunkSize;
    }
    // The provider hands out the same input object each time, so a step has to run before the next
    // chunk is emitted.
    const std::vector<float> rows = model_->predict(*input);
    predictions.insert(predictions.end(), rows.begin(), rows.end());
    ++steps;
    if (progressCallback) progressCallback(steps * stepSamples, expected, steps);
  }
  // Without rows, because no chunk was ready or the steps gave none, the timeline is left
  // untouched.
  if (predictions.empty()) return std::nullopt;
  return timeline_->addPredictions(std::move(predictions), {});
}

void LSEENDDiarizer::complete(bool recordFrames, bool finalizeOnCompletion,
                              const ProgressCallback& progressCallback) {
  LSEENDFeatureProvider& session = requireSession();
  // Silence goes in before the flush so that the last real frames come out of the queues. Without
  // finalizing, that tail stays queued and more audio can follow it.
  if (finalizeOnCompletion) session.drainRightContextWithSilence(true);
  flush(recordFrames, progressCallback);
  if (!finalizeOnCompletion) return;
  {
    const Guard guard(timeline_->lock());
    timeline_->_finalizeUnlocked();
  }
  finalized_ = true;
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::finalizeSession() {
  // Keeps a second call from sending another round of silence through the model. The flag stays
  // set until install, reset, cleanup or startCompleteStream clears it.
  if (finalized_) return std::nullopt;
  requireSession().drainRightContextWithSilence(true);
  std::optional<DiarizerTimelineUpdate> update = flush(true, {});
  {
    const Guard guard(timeline_->lock());
    timeline_->_finalizeUnlocked();
  }
  finalized_ = true;
  return update;
}

void LSEENDDiarizer::startCompleteStream(std::optional<bool> keepingEnrolledSpeakers) {
  // Decided before anything is reset, because the answer depends on the segments the timeline
  // still holds. session_ is used unchecked below, so callers test it first.
  const bool keep = keepingEnrolledSpeakers.value_or(!timeline_->hasSegments());
  session_->reset();
  framesFedToModel_ = 0;
  finalized_ = false;
  const Guard guard(timeline_->lock());
  timeline_->_resetUnlocked(keep);
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::processComplete(
    std::span<const float> samples, std::optional<double> sourceSampleRate,
    std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion,
    ProgressCallback progressCallback) {
  // Checked ahead of the restart, so a call without a model leaves the existing timeline intact.
  if (!session_ || !model_) throw LSEENDError::notInitialized();
  startCompleteStream(keepingEnrolledSpeakers);
  addAudio(samples, sourceSampleRate);
  complete(true, finalizeOnCompletion, progressCallback);
  return timeline_;
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::processComplete(
    const platform::URL& audioFileURL, std::optional<bool> keepingEnrolledSpeakers,
    bool finalizeOnCompletion, ProgressCallback progressCallback) {
  if (!session_ || !model_) throw LSEENDError::notInitialized();
  // Read before the stream restarts, so a file that cannot be read costs nothing.
  const std::vector<float> samples = session_->converter().resampleAudioFile(audioFileURL);
  startCompleteStream(keepingEnrolledSpeakers);
  // The converter has already brought the file to the model's rate, so no source rate is passed
  // and no second conversion happens.
  session_->enqueueAudio(samples, std::nullopt, true);
  complete(true, finalizeOnCompletion, progressCallback);
  return timeline_;
}

// Also works without a model. The timeline object is cleared in place, so pointers to it stay
// current.
void LSEENDDiarizer::reset() {
  if (session_) session_->reset();
  framesFedToModel_ = 0;
  finalized_ = false;
  timeline_->reset(false);
}

void LSEENDDiarizer::cleanup() {
  // Reset before release, because a caller may still share the provider through session().
  if (session_) session_->reset();
  framesFedToModel_ = 0;
  finalized_ = false;
  model_.reset();
  session_.reset();
  modelFrameHz_.reset();
  numSpeakers_.reset();
  targetSampleRate_.reset();
  isAvailable_ = false;
}

// Enrolment

std::shared_ptr<DiarizerSpeaker> LSEENDDiarizer::enrollSpeaker(
    std::span<const float> samples, std::optional<double> sourceSampleRate,
    std::optional<std::string> named, bool overwritingAssignedSpeakerName) {
  LSEENDFeatureProvider& session = requireSession();
  // Both snapshots precede the first drain, so a failed enrolment also undoes the silence and the
  // steps that drain causes.
  LSEENDFeatureProvider::Snapshot providerSnapshot = session.takeSnapshot();
  const DiarizerTimeline::Snapshot timelineSnapshot = timeline_->takeSnapshot();
  const std::int64_t framesBefore = framesFedToModel_;
  if (timeline_->hasSegments()) {
    logger_.warning("Enrolling speaker mid session. The timeline will be reset if successful.");
  }

  // Pushes earlier audio through the model and posts it first, which keeps it out of the update
  // that scores the clip.
  session.drainRightContextWithSilence(true);
  flush(true, {});

  std::set<std::int64_t> occupied;
  for (const auto& [slot, speaker] : timeline_->speakers()) {
    // With slot 0 named and slot 1 unnamed, a named enrolment treats {0} as occupied and an
    // unnamed one {0, 1}. A name can therefore go to a speaker who has none yet.
    if (!named || speaker->name()) occupied.insert(slot);
  }

  // Not preprocessed here: the drain that follows handles clip and silence together.
  session.enqueueAudio(samples, sourceSampleRate, false);
  session.drainRightContextWithSilence(true);
  // Unrecorded steps leave framesFedToModel_ alone and keep the warm-up count the provider set.
  const std::optional<DiarizerTimelineUpdate> update = flush(false, {});

  // Moves the provider snapshot out, so it can run only once; each use returns at once. Passing
  // false restores the model state too, not just the queues.
  const auto fail = [&]() -> std::shared_ptr<DiarizerSpeaker> {
    session.rollback(std::move(providerSnapshot), false);
    timeline_->rollback(timelineSnapshot, false);
    framesFedToModel_ = framesBefore;
    return nullptr;
  };
  // Tentative segments alone do not count as speech; at least one finalized segment is needed.
  if (!update || update->finalizedSegments.empty()) return fail();

  std::map<std::int64_t, float> scores;
  for (const auto* segments : {&update->finalizedSegments, &update->tentativeSegments}) {
    for (const DiarizerSegment& segment : *segments) {
      // Activity weighted by length, summed per slot: 0.8 over frames 10 to 30 adds 16.
      scores[segment.speakerIndex] +=
          segment.activity * static_cast<float>(segment.endFrame - segment.startFrame);
    }
  }
  if (scores.empty()) return fail();

  const std::int64_t slot = chooseSlot(scores, occupied);
  // chooseSlot prefers free slots, so landing on an occupied one means that every slot with a
  // score was occupied.
  if (named && !overwritingAssignedSpeakerName && occupied.contains(slot)) return fail();
  std::shared_ptr<DiarizerSpeaker> speaker = timeline_->upsertSpeaker(named, slot);
  if (!speaker) return fail();

  {
    const Guard guard(timeline_->lock());
    // Clears the clip's segments but keeps the speakers. The provider is not reset, which is how
    // the voice stays in the model's state.
    timeline_->_resetUnlocked(true);
  }
  // Starts the warm-up count over, so the next convDelay recorded frames are marked as start-up
  // again.
  framesFedToModel_ = 0;
  return speaker;
}

}  // namespace sonarelle
