/*
 * Exercises the Diarizer interface through a small in-memory implementation whose samples are
 * already the slot probabilities. Audio collects in a buffer, whole chunks move from there into
 * the shared timeline as finalized frames, and whole frames left behind the last chunk are passed
 * along as tentative ones. Finalizing pads the remainder to a full chunk and closes the session
 * until the stream is reset. The tests hold the object by its base type and check the timeline
 * after streaming, complete runs, enrollment, reset and cleanup.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "Diarizer/DiarizerTimeline/Diarizer.h"
#include "Foundation/Error.h"

namespace sonarelle {
namespace {

// A conformer over a toy model: a frame is two samples, and slot s of the frame is sample s. The
// model works in chunks of four frames; whole frames buffered beyond the last chunk are the
// look-ahead.
class FakeDiarizer : public Diarizer {
 public:
  static constexpr std::int64_t kSlots = 2;
  // Four frames of two samples make 8 samples per chunk.
  static constexpr std::size_t kChunkSamples = 4 * kSlots;

  bool isAvailable() const override { return loaded_; }
  std::int64_t numFramesProcessed() const override { return framesProcessed_; }
  // The rate agrees with the frame rate below: 8 frames per second of two samples each are 16
  // samples per second. All three model properties are empty once cleanup has run.
  std::optional<std::int64_t> targetSampleRate() const override {
    return loaded_ ? std::optional<std::int64_t>(16) : std::nullopt;
  }
  std::optional<double> modelFrameHz() const override {
    return loaded_ ? std::optional<double>(8.0) : std::nullopt;
  }
  std::optional<std::int64_t> numSpeakers() const override {
    return loaded_ ? std::optional<std::int64_t>(kSlots) : std::nullopt;
  }
  std::shared_ptr<DiarizerTimeline> timeline() const override { return timeline_; }

  void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) override {
    // The check comes before the insert, so a call that throws leaves the buffer as it was.
    requireModel(sourceSampleRate);
    buffer_.insert(buffer_.end(), samples.begin(), samples.end());
  }

  std::optional<DiarizerTimelineUpdate> process() override { return processChunks({}); }

  // Returns no value while the buffered samples, including those of earlier calls, do not fill a
  // chunk. They stay buffered for the next call.
  std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                std::optional<double> sourceSampleRate) override {
    addAudio(samples, sourceSampleRate);
    return process();
  }

  std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                    std::optional<double> sourceSampleRate,
                                                    std::optional<bool> keepingEnrolledSpeakers,
                                                    bool finalizeOnCompletion,
                                                    ProgressCallback progressCallback) override {
    // Clearing the stream drops leftover samples of an earlier session and also clears finalized_,
    // without which finalizeSession below would return at once.
    resetStream();
    // Speakers are kept unless the caller says otherwise, while reset() drops them.
    timeline_->reset(keepingEnrolledSpeakers.value_or(true));
    addAudio(samples, sourceSampleRate);
    processChunks(progressCallback);
    if (finalizeOnCompletion) finalizeSession();
    return timeline_;
  }

  std::shared_ptr<DiarizerTimeline> processComplete(const platform::URL&, std::optional<bool>,
                                                    bool, ProgressCallback) override {
    throw platform::Error("FakeDiarizer", 3, "The toy model reads no files.");
  }

  void reset() override {
    resetStream();
    timeline_->reset(false);
  }

  // The timeline is left alone, so results can still be read after the model is gone.
  void cleanup() override {
    loaded_ = false;
    buffer_.clear();
  }

  // Runs the enrollment audio through the timeline itself, picks the slot with the most speech and
  // names it. The snapshot taken first lets a refused enrollment put the timeline back. A
  // successful one clears the frames and the stream but keeps the speakers.
  std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> withAudio,
                                                 std::optional<double> sourceSampleRate,
                                                 std::optional<std::string> named,
                                                 bool overwritingAssignedSpeakerName) override {
    requireModel(sourceSampleRate);
    const DiarizerTimeline::Snapshot before = timeline_->takeSnapshot();
    std::vector<float> frames(withAudio.begin(), withAudio.end());
    // Cuts an incomplete last frame, since predictions must be a multiple of the slot count: 17
    // samples become 16.
    frames.resize(frames.size() - frames.size() % kSlots);
    timeline_->rebuild(frames, {}, true, true);
    std::optional<std::int64_t> slot;
    std::int64_t mostFrames = 0;
    for (const auto& [index, track] : timeline_->speakers()) {
      // Starting from zero, this skips slots without any speech, so silence leaves slot empty. On
      // a tie the slot visited first stays.
      if (track->numSpeechFrames() <= mostFrames) continue;
      slot = index;
      mostFrames = track->numSpeechFrames();
    }
    const auto current = slot ? timeline_->speakers().at(*slot) : nullptr;
    // The order of the conditions matters: current is null when no slot was found, and the first
    // test keeps it from being dereferenced.
    if (!slot || (current->name() && !overwritingAssignedSpeakerName)) {
      timeline_->rollback(before, false);
      return nullptr;
    }
    auto speaker = timeline_->upsertSpeaker(std::move(named), slot);
    {
      // The unlocked form of the reset takes no lock itself, so the timeline's own lock is held
      // around it. The block ends before resetStream, which touches only this object's fields.
      std::lock_guard<DiarizerLock> guard(timeline_->lock());
      timeline_->_resetUnlocked(true);
    }
    resetStream();
    return speaker;
  }

  // Returns the update of the padded last chunk, or no value if nothing was buffered or the
  // session is already finalized. The timeline is finalized even when the buffer is empty, because
  // tentative state may remain.
  std::optional<DiarizerTimelineUpdate> finalizeSession() override {
    if (finalized_) return std::nullopt;
    finalized_ = true;
    std::optional<DiarizerTimelineUpdate> update;
    if (!buffer_.empty()) {
      // Silence completes the last chunk.
      buffer_.resize(buffer_.size() + kChunkSamples - buffer_.size() % kChunkSamples, 0.0f);
      update = processChunks({});
    }
    timeline_->finalize();
    return update;
  }

 private:
  void requireModel(std::optional<double> sourceSampleRate) const {
    if (!loaded_) throw platform::Error("FakeDiarizer", 1, "No model is loaded.");
    if (sourceSampleRate && *sourceSampleRate != 16) {
      throw platform::Error("FakeDiarizer", 2, "The toy model cannot convert rates.");
    }
  }

  // Consumes the buffer chunk by chunk and returns the update of the last chunk only, or no value
  // if there was less than one chunk. The timeline still receives each chunk.
  std::optional<DiarizerTimelineUpdate> processChunks(const ProgressCallback& progress) {
    const std::size_t total = buffer_.size();
    std::optional<DiarizerTimelineUpdate> update;
    std::int64_t chunks = 0;
    while (buffer_.size() >= kChunkSamples) {
      // The samples are copied out before the erase, which would otherwise destroy them.
      std::vector<float> chunk(buffer_.begin(), buffer_.begin() + kChunkSamples);
      buffer_.erase(buffer_.begin(), buffer_.begin() + kChunkSamples);
      const bool last = buffer_.size() < kChunkSamples;
      std::vector<float> lookAhead;
      // Only the last chunk gets a look-ahead, as frames behind an earlier chunk are finalized by
      // the next round anyway. The samples are copied, not removed, so they are processed again as
      // finalized frames later. With 20 samples, two chunks leave 4 samples, which are two
      // tentative frames; an odd sample would be left out.
      if (last) lookAhead.assign(buffer_.begin(), buffer_.end() - buffer_.size() % kSlots);
      update = timeline_->addPredictions(std::move(chunk), std::move(lookAhead));
      framesProcessed_ += static_cast<std::int64_t>(kChunkSamples / kSlots);
      ++chunks;
      if (progress) {
        // The total is fixed before the loop, so the progress counts samples: 22 buffered samples
        // report 8 and then 16.
        progress(static_cast<std::int64_t>(total - buffer_.size()),
                 static_cast<std::int64_t>(total), chunks);
      }
    }
    return update;
  }

  // Clears what belongs to the audio stream. The timeline is not touched, so each caller decides
  // separately what happens to frames and speakers.
  void resetStream() {
    buffer_.clear();
    framesProcessed_ = 0;
    finalized_ = false;
  }

  bool loaded_ = true;
  bool finalized_ = false;
  std::int64_t framesProcessed_ = 0;
  std::vector<float> buffer_;
  // A frame of 0.125 s matches the 8 frames per second reported by modelFrameHz.
  std::shared_ptr<DiarizerTimeline> timeline_ = std::make_shared<DiarizerTimeline>(
      DiarizerTimelineConfig::defaultConfig(FakeDiarizer::kSlots, 0.125f));
};

// Frames in which the given slot speaks, as toy-model samples.
std::vector<float> speech(std::int64_t slot, std::size_t frames) {
  // The background of 0.1 lies below the default threshold of 0.5 and the speaking value of 0.9
  // above it. For slot 1, frame 3 is raised at sample 3 * 2 + 1 = 7.
  std::vector<float> samples(frames * FakeDiarizer::kSlots, 0.1f);
  for (std::size_t f = 0; f < frames; ++f) samples[f * FakeDiarizer::kSlots + slot] = 0.9f;
  return samples;
}

std::vector<float> silence(std::size_t frames) {
  return std::vector<float>(frames * FakeDiarizer::kSlots, 0.1f);
}

TEST(DiarizerProtocolTests, StreamingProcessesWholeChunksAndFinalizesOnce) {
  std::shared_ptr<Diarizer> diarizer = std::make_shared<FakeDiarizer>();
  const auto timeline = diarizer->timeline();
  EXPECT_FALSE(diarizer->process().has_value());
  // Three frames are 6 samples, two short of a chunk, so they wait in the buffer.
  EXPECT_FALSE(diarizer->process(silence(3), 16.0).has_value());
  EXPECT_EQ(timeline->numFrames(), 0);

  // With the three waiting frames there are ten: two chunks finalize eight and the other two
  // become tentative.
  const auto update = diarizer->process(speech(1, 7), std::nullopt);
  ASSERT_TRUE(update.has_value());
  EXPECT_EQ(diarizer->numFramesProcessed(), 8);
  EXPECT_EQ(timeline->numTentativeFrames(), 2);
  const auto before = timeline->takeSnapshot();
  // A call without new audio must not disturb the tentative frames already in the timeline.
  EXPECT_FALSE(diarizer->process().has_value());
  EXPECT_EQ(timeline->takeSnapshot().tentativePredictions, before.tentativePredictions);
  EXPECT_EQ(timeline->numFinalizedFrames(), before.numFinalizedFrames);

  const auto last = diarizer->finalizeSession();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(timeline->numTentativeFrames(), 0);
  EXPECT_FALSE(diarizer->finalizeSession().has_value());
  EXPECT_EQ(diarizer->timeline(), timeline);
  ASSERT_TRUE(timeline->speakers().contains(1));
  EXPECT_EQ(timeline->speakers().at(1)->tentativeSegmentCount(), 0);
  EXPECT_GT(timeline->speakers().at(1)->finalizedSegmentCount(), 0);
}

TEST(DiarizerProtocolTests, ResetClearsFramesAndSpeakers) {
  std::shared_ptr<Diarizer> diarizer = std::make_shared<FakeDiarizer>();
  // Nine frames give two chunks and one look-ahead frame, so the reset has both finalized and
  // tentative frames to clear.
  diarizer->process(speech(0, 9), std::nullopt);
  ASSERT_FALSE(diarizer->timeline()->speakers().empty());
  diarizer->reset();
  EXPECT_EQ(diarizer->timeline()->numFrames(), 0);
  EXPECT_TRUE(diarizer->timeline()->speakers().empty());
  EXPECT_EQ(diarizer->numFramesProcessed(), 0);
}

TEST(DiarizerProtocolTests, CompleteRunReportsProgressAndLeavesNoTentativeFrames) {
  std::shared_ptr<Diarizer> diarizer = std::make_shared<FakeDiarizer>();
  std::vector<std::int64_t> chunks;
  std::vector<float> audio = speech(0, 6);
  const std::vector<float> tail = speech(1, 5);
  audio.insert(audio.end(), tail.begin(), tail.end());
  const auto timeline = diarizer->processComplete(
      audio, std::nullopt, std::nullopt, true,
      [&](std::int64_t processed, std::int64_t total, std::int64_t count) {
        EXPECT_EQ(total, 22);
        EXPECT_LE(processed, total);
        chunks.push_back(count);
      });
  EXPECT_EQ(timeline, diarizer->timeline());
  // Eleven frames contain two whole chunks. The third, padded by finalizeSession, runs without the
  // callback, yet it brings the finalized count to 12. The extra parentheses keep the comma in the
  // braces from splitting the macro's arguments.
  EXPECT_EQ(chunks, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(timeline->numTentativeFrames(), 0);
  EXPECT_EQ(timeline->numFinalizedFrames(), 12);
  EXPECT_EQ(timeline->speakers().size(), 2u);
}

TEST(DiarizerProtocolTests, EnrollmentNamesTheActivatedSlotOrKeepsEverything) {
  std::shared_ptr<Diarizer> diarizer = std::make_shared<FakeDiarizer>();
  const auto timeline = diarizer->timeline();
  diarizer->process(speech(0, 8), std::nullopt);
  timeline->upsertSpeaker("Ann", 0);

  // Silence activates no slot, so the enrollment is refused and the earlier segments survive.
  EXPECT_EQ(diarizer->enrollSpeaker(silence(8), std::nullopt, "Bo", false), nullptr);
  EXPECT_EQ(timeline->speakers().size(), 1u);
  EXPECT_EQ(timeline->speakers().at(0)->name(), "Ann");
  EXPECT_TRUE(timeline->hasSegments());
  // Here slot 0 does speak, but it already belongs to Ann and overwriting is not allowed.
  EXPECT_EQ(diarizer->enrollSpeaker(speech(0, 8), std::nullopt, "Bo", false), nullptr);
  EXPECT_EQ(timeline->speakers().at(0)->name(), "Ann");
  EXPECT_EQ(timeline->speakers().size(), 1u);

  const auto bo = diarizer->enrollSpeaker(speech(1, 8), std::nullopt, "Bo", false);
  ASSERT_NE(bo, nullptr);
  EXPECT_EQ(timeline->speakers().at(1), bo);
  EXPECT_EQ(bo->name(), "Bo");
  EXPECT_EQ(timeline->speakers().at(0)->name(), "Ann");
  // Success removes the segments and frames of the earlier stream as well, while Ann keeps her
  // slot.
  EXPECT_FALSE(timeline->hasSegments());
  EXPECT_EQ(timeline->numFrames(), 0);

  // The same slot that was refused above is taken over once overwriting is allowed.
  const auto cy = diarizer->enrollSpeaker(speech(0, 8), std::nullopt, "Cy", true);
  ASSERT_NE(cy, nullptr);
  EXPECT_EQ(cy->index(), 0);
  EXPECT_EQ(cy->name(), "Cy");
}

TEST(DiarizerProtocolTests, CleanupUnloadsTheModel) {
  std::shared_ptr<Diarizer> diarizer = std::make_shared<FakeDiarizer>();
  EXPECT_EQ(diarizer->targetSampleRate(), 16);
  diarizer->cleanup();
  EXPECT_FALSE(diarizer->isAvailable());
  EXPECT_FALSE(diarizer->targetSampleRate().has_value());
  EXPECT_FALSE(diarizer->modelFrameHz().has_value());
  EXPECT_FALSE(diarizer->numSpeakers().has_value());
  EXPECT_THROW(diarizer->addAudio(silence(1), std::nullopt), platform::Error);
}

}  // namespace
}  // namespace sonarelle
