// The LS-EEND diarizer: streaming, completion, enrolment, failures, and the shared protocol
// checks.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DiarizerConformance.h"
#include "Diarizer/LS-EEND/LSEENDDiarizer.h"
#include "Diarizer/LS-EEND/LSEENDError.h"
#include "Foundation/URL.h"
#include "LSEENDFixtureModel.h"
#include "LSEENDTestAudio.h"
#include "Logging/LogCapture.h"
#include "MediaIOTestSupport/AudioFixtures.h"
#include "ModelRuntime/MLModel.h"
#include "ModelRuntime/MLModelError.h"
#include "ModelRuntime/MLMultiArray.h"
#include "ModelRuntimeTestSupport/ArrayFixtures.h"
#include "ModelRuntimeTestSupport/FaultInjectingModel.h"
#include "TemporaryDirectory.h"

namespace sonarelle::testing {
namespace {

// At the fixture's 8000 Hz this is one second of audio, and it yields ten output frames of 0.1 s,
// or 800 samples each. Offsets and frame counts in the tests below follow from these two numbers.
constexpr std::size_t kStep = 8000;  // samples of one model step

struct SlotSegment {
  std::int64_t slot;
  std::int64_t start;
  std::int64_t end;
  bool operator==(const SlotSegment&) const = default;
};

// Flattens the finalized segments into plain values, so that whole timelines can be compared with
// ==. Tentative segments are not included, which is why the tests finalize before they call it.
// Tests that index the result also rely on speakers() running in slot order.
std::vector<SlotSegment> segmentsOf(const DiarizerTimeline& timeline) {
  std::vector<SlotSegment> out;
  for (const auto& [slot, speaker] : timeline.speakers()) {
    for (const DiarizerSegment& s : speaker->finalizedSegments()) {
      out.push_back({slot, s.startFrame, s.endFrame});
    }
  }
  return out;
}

// Copies the six recurrent caches out as numbers, so that two diarizers can be compared by content
// although their arrays are different objects. The diarizer must have a model loaded, because the
// session and its input are dereferenced unchecked.
std::vector<std::vector<double>> cachesOf(const LSEENDDiarizer& diarizer) {
  const LSEENDState& s = diarizer.session()->input()->state();
  std::vector<std::vector<double>> out;
  for (const auto* t : {&s.encRetKv, &s.encRetScale, &s.encConvCache, &s.cnnWindow, &s.decRetKv,
                        &s.decRetScale}) {
    out.push_back(platform::valuesOf(**t));
  }
  return out;
}

class LSEENDDiarizerTests : public ::testing::Test {
 protected:
  // Each call loads the fixture model again from this test's temporary directory, so diarizers
  // made by diarizer() do not share a model. Tests about sharing call model() once and pass the
  // result around. convDelay is the number of start-up frames that are dropped from the output.
  std::shared_ptr<LSEENDModel> model(std::int64_t convDelay = 3) {
    LSEENDFixtureOptions options;
    options.metadata = fixtureMetadata(convDelay);
    return loadLSEENDFixtureModel(directory.path(), options);
  }
  std::shared_ptr<LSEENDDiarizer> diarizer(std::int64_t convDelay = 3) {
    return std::make_shared<LSEENDDiarizer>(model(convDelay));
  }

  platform::testing::TemporaryDirectory directory;
  // Six seconds, 48000 samples: voice 0 speaks from 0.5 to 2.0 s and voice 1 from 3.0 to 4.5 s.
  // The fixture model answers voice 0 in slot 0 and voice 1 in slot 1, so expected slots can be
  // read off this list.
  const std::vector<float> turns =
      lseendVoiceAudio(6.0, {{0, 0.5, 2.0}, {1, 3.0, 4.5}});
};

TEST_F(LSEENDDiarizerTests, WithoutAModelOnlyEmptyAudioIsAccepted) {
  LSEENDDiarizer unloaded;
  EXPECT_FALSE(unloaded.isAvailable());
  EXPECT_FALSE(unloaded.targetSampleRate());
  EXPECT_FALSE(unloaded.modelFrameHz());
  EXPECT_EQ(unloaded.timeline()->config(), LSEENDDiarizer::defaultTimelineConfig());
  // Empty audio must pass without a model, while the single sample used below must not.
  unloaded.addAudio({}, std::nullopt);
  const std::vector<float> one{0.5f};
  // The operations are kept as labelled callables so that one loop can demand the same error kind
  // from each, and a failure names the operation it came from.
  const std::vector<std::pair<const char*, std::function<void()>>> operations = {
      {"addAudio", [&] { unloaded.addAudio(one, std::nullopt); }},
      {"process", [&] { unloaded.process(); }},
      {"finalizeSession", [&] { unloaded.finalizeSession(); }},
      {"processComplete", [&] { unloaded.processComplete(one, std::nullopt, std::nullopt, true, {}); }},
      {"processComplete(file)",
       [&] {
         // x.wav is never written, so getting notInitialized here shows that the model is checked
         // before the file is opened.
         unloaded.processComplete(platform::URL::fileURL(directory / "x.wav"), std::nullopt, true,
                                  {});
       }},
      {"enrollSpeaker", [&] { unloaded.enrollSpeaker(one, std::nullopt, "A", false); }},
  };
  for (const auto& [label, operation] : operations) {
    SCOPED_TRACE(label);
    try {
      operation();
      ADD_FAILURE() << "no error";
    } catch (const LSEENDError& error) {
      EXPECT_EQ(error.kind(), LSEENDError::Kind::notInitialized);
    }
  }
}

TEST_F(LSEENDDiarizerTests, AModelSetsTheRatesSlotsAndTimelineGeometry) {
  DiarizerTimelineConfig config = LSEENDDiarizer::defaultTimelineConfig();
  // A setting that the model does not dictate. It has to survive construction, while the slot
  // count and frame duration are replaced by the model's own.
  config.onsetPadFrames = 2;
  LSEENDDiarizer loaded(model(), config);
  EXPECT_TRUE(loaded.isAvailable());
  EXPECT_EQ(loaded.targetSampleRate(), 8000);
  EXPECT_EQ(loaded.numSpeakers(), 2);
  // The frame duration is a float, and 0.1f widened to double is slightly more than 0.1, so the
  // rate comes out just under 10. The next line guards against rounding it to a neat 10.
  EXPECT_EQ(loaded.modelFrameHz(), 1.0 / static_cast<double>(0.1f));
  EXPECT_NE(*loaded.modelFrameHz(), 10.0);
  EXPECT_EQ(loaded.timeline()->config().numSpeakers, 2);
  EXPECT_EQ(loaded.timeline()->config().frameDurationSeconds, 0.1f);
  EXPECT_EQ(loaded.timeline()->config().onsetPadFrames, 2);

  // cleanup drops the model and leaves the timeline as it was.
  loaded.processComplete(turns, std::nullopt, std::nullopt, true, {});
  const auto timeline = loaded.timeline();
  const std::int64_t frames = loaded.numFramesProcessed();
  loaded.cleanup();
  EXPECT_FALSE(loaded.isAvailable());
  EXPECT_FALSE(loaded.numSpeakers());
  // This compares the timeline objects themselves, not their contents: cleanup has to keep the
  // same object, and initialize further down has to supply a different one.
  EXPECT_EQ(loaded.timeline(), timeline);
  EXPECT_EQ(loaded.numFramesProcessed(), frames);
  EXPECT_THROW(loaded.process(), LSEENDError);
  // initialize starts over with a new, empty timeline.
  loaded.initialize(model());
  EXPECT_NE(loaded.timeline(), timeline);
  EXPECT_EQ(loaded.numFramesProcessed(), 0);
  EXPECT_TRUE(loaded.process(turns, std::nullopt).has_value());
}

TEST_F(LSEENDDiarizerTests, TheStartUpFramesNeverReachTheTimeline) {
  // Each step yields ten frames, and the start-up frames are taken off the front. A delay of 25
  // uses up the first step, the second step and half of the third, giving 0, 0, 5, 10. A delay of
  // 3 costs only the first step, giving 7, 10, 10, 10.
  for (const auto& [delay, expected] :
       {std::pair<std::int64_t, std::vector<std::int64_t>>{25, {0, 0, 5, 10}},
        {3, {7, 10, 10, 10}}}) {
    SCOPED_TRACE(delay);
    const auto streaming = diarizer(delay);
    // One sample short of two steps is still too little for the first model step, which also needs
    // audio to its right. From here on, each further 8000 samples complete exactly one step, so
    // the loop can count frames step by step.
    EXPECT_FALSE(streaming->process(std::span(turns).first(2 * kStep - 1), std::nullopt));
    EXPECT_EQ(streaming->timeline()->numFrames(), 0);
    std::vector<std::int64_t> posted;
    for (std::size_t at = 2 * kStep - 1; at + kStep <= turns.size(); at += kStep) {
      const std::int64_t before = streaming->numFramesProcessed();
      const auto update = streaming->process(std::span(turns).subspan(at, kStep), std::nullopt);
      posted.push_back(streaming->numFramesProcessed() - before);
      // An update is returned only when frames were posted. A step that ran but produced nothing
      // except start-up frames must look to the caller like no update.
      EXPECT_EQ(update.has_value(), posted.back() > 0);
    }
    EXPECT_EQ(posted, expected);
  }
}

TEST_F(LSEENDDiarizerTests, FinalizingPostsAFrameForEveryTenthOfASecondOfAudio) {
  for (const std::int64_t delay : {3, 25}) {
    const auto d = diarizer(delay);
    for (const std::size_t samples : {std::size_t{800}, std::size_t{31999}, std::size_t{32000},
                                      std::size_t{36001}, std::size_t{39200}, turns.size()}) {
      SCOPED_TRACE(std::to_string(delay) + " / " + std::to_string(samples));
      // One diarizer serves all the lengths, so it has to be reset first; otherwise the frame
      // count would carry over from the previous length and the bounds below would mean nothing.
      d->reset();
      d->process(std::span(turns).first(samples), std::nullopt);
      d->finalizeSession();
      // Rounds up to whole frames of 800 samples: 32000 samples need 40 frames, while 36001 need
      // 46 because the single extra sample opens a new frame. Without the silence added at the
      // end, the right context and the start-up delay would leave the count short of this.
      const auto frames = static_cast<std::int64_t>((samples + 799) / 800);
      EXPECT_GE(d->numFramesProcessed(), frames);
      // Never more than the trailing silence's share beyond the audio.
      EXPECT_LE(d->numFramesProcessed(), frames + 30);
    }
  }
}

TEST_F(LSEENDDiarizerTests, VoicesLightTheirSlotsAndASecondFinalizeDoesNothing) {
  const auto streaming = diarizer();
  // Pieces of 3000 samples do not line up with the 8000-sample step, so audio left over from one
  // call has to be joined with the next.
  for (std::size_t at = 0; at < turns.size(); at += 3000) {
    streaming->process(std::span(turns).subspan(at, std::min<std::size_t>(3000, turns.size() - at)),
                       std::nullopt);
  }
  EXPECT_TRUE(streaming->finalizeSession().has_value());
  const std::vector<SlotSegment> segments = segmentsOf(*streaming->timeline());
  ASSERT_EQ(segments.size(), 2u);
  // The fixture has no delay of its own, so dropping the 3 start-up frames moves every frame
  // 3 earlier: the voices start 0.5 s and 3 s in.
  EXPECT_EQ(segments[0].slot, 0);
  // In frames, 0.5 s is 5 and 3 s is 30; less the 3 dropped frames that makes 2 and 27. One frame
  // of slack allows for where the edge of a voice falls within a frame.
  EXPECT_NEAR(static_cast<double>(segments[0].start), 2, 1);
  EXPECT_EQ(segments[1].slot, 1);
  EXPECT_NEAR(static_cast<double>(segments[1].start), 27, 1);
  const std::int64_t frames = streaming->numFramesProcessed();
  // A repeated finalize must not add trailing silence again, so it returns nothing and the frame
  // count stays put.
  EXPECT_FALSE(streaming->finalizeSession().has_value());
  EXPECT_EQ(streaming->numFramesProcessed(), frames);
}

TEST_F(LSEENDDiarizerTests, AudioAtTwiceTheRateIsResampled) {
  const std::vector<float> fast = lseendVoiceAudio(6.0, {{0, 0.5, 2.0}, {1, 3.0, 4.5}}, 16000);
  const auto a = diarizer();
  const auto b = diarizer();
  a->processComplete(turns, std::nullopt, std::nullopt, true, {});
  b->processComplete(fast, 16000.0, std::nullopt, true, {});
  const std::vector<SlotSegment> expected = segmentsOf(*a->timeline());
  const std::vector<SlotSegment> actual = segmentsOf(*b->timeline());
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(actual[i].slot, expected[i].slot);
    // Resampling can move an edge slightly, so starts and ends may differ by one frame. The slots
    // and the total frame count have to agree exactly.
    EXPECT_NEAR(static_cast<double>(actual[i].start), static_cast<double>(expected[i].start), 1);
    EXPECT_NEAR(static_cast<double>(actual[i].end), static_cast<double>(expected[i].end), 1);
  }
  EXPECT_EQ(b->numFramesProcessed(), a->numFramesProcessed());
}

TEST_F(LSEENDDiarizerTests, ProcessCompleteReportsProgressAndReadsFilesFirst) {
  const auto whole = diarizer();
  std::vector<std::array<std::int64_t, 3>> reports;
  whole->processComplete(turns, std::nullopt, std::nullopt, true,
                         [&](std::int64_t done, std::int64_t total, std::int64_t steps) {
                           reports.push_back({done, total, steps});
                         });
  // Six seconds fill six steps, and the seventh comes from the silence that completes the last
  // window. The total includes it from the first report on, so the third report reads 24000 of
  // 56000 samples after 3 steps.
  ASSERT_EQ(reports.size(), 7u);
  for (std::size_t i = 0; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i], (std::array<std::int64_t, 3>{static_cast<std::int64_t>((i + 1) * kStep),
                                                       7 * kStep, static_cast<std::int64_t>(i + 1)}));
  }
  const std::vector<SlotSegment> expected = segmentsOf(*whole->timeline());

  const std::filesystem::path file = directory / "turns.wav";
  // The same audio goes through a 16-bit file at the model's rate. Only finalized segments are
  // compared, and they must match those of the in-memory run exactly.
  platform::testing::writeFile(
      file, platform::testing::pcm16Wav(platform::testing::toInt16(turns), 8000));
  const auto fromFile = diarizer();
  fromFile->processComplete(platform::URL::fileURL(file), std::nullopt, true, {});
  EXPECT_EQ(segmentsOf(*fromFile->timeline()), expected);
  // A file that cannot be read leaves the timeline as it was.
  EXPECT_ANY_THROW(
      fromFile->processComplete(platform::URL::fileURL(directory / "none.wav"), false, true, {}));
  // The earlier result is still there, so the file has to be read before the timeline is cleared
  // for the new run.
  EXPECT_EQ(segmentsOf(*fromFile->timeline()), expected);
}

TEST_F(LSEENDDiarizerTests, ProcessCompleteKeepsEnrolledSpeakersOnlyOnAFreshTimeline) {
  const auto d = diarizer();
  // Only voice 1 speaks in the clip, so the enrolment has to land in slot 1 although slot 0 is
  // free as well.
  const std::vector<float> voice = lseendVoiceAudio(2.0, {{1, 0.3, 1.5}});
  const auto alice = d->enrollSpeaker(voice, std::nullopt, "Alice", false);
  ASSERT_TRUE(alice);
  EXPECT_EQ(alice->index(), 1);
  EXPECT_EQ(alice->name(), "Alice");
  // Enrolment leaves a speaker but no segments and no frames. That keeps the timeline fresh, which
  // is what lets the first complete run below retain Alice.
  EXPECT_FALSE(d->timeline()->hasSegments());
  EXPECT_EQ(d->numFramesProcessed(), 0);

  d->processComplete(turns, std::nullopt, std::nullopt, true, {});
  ASSERT_TRUE(d->timeline()->speakers().contains(1));
  EXPECT_EQ(d->timeline()->speakers().at(1)->name(), "Alice");
  EXPECT_TRUE(d->timeline()->hasSegments());
  // The timeline now holds segments, so without an explicit choice this run starts from no
  // speakers. The same voices fill the slots again, but nobody has a name.
  d->processComplete(turns, std::nullopt, std::nullopt, true, {});
  for (const auto& [slot, speaker] : d->timeline()->speakers()) EXPECT_FALSE(speaker->name());
}

TEST_F(LSEENDDiarizerTests, AnEnrolledNameCarriesIntoTheNextStream) {
  const auto d = diarizer();
  ASSERT_TRUE(d->enrollSpeaker(lseendVoiceAudio(2.0, {{0, 0.3, 1.5}}), 8000.0, "Bea", false));
  // No reset in between: the stream starts directly after the enrolment, and voice 0 has to
  // continue under the name given to its slot.
  d->process(turns, std::nullopt);
  d->finalizeSession();
  const auto speakers = d->timeline()->speakers();
  ASSERT_TRUE(speakers.contains(0));
  EXPECT_EQ(speakers.at(0)->name(), "Bea");
  EXPECT_FALSE(speakers.at(0)->finalizedSegments().empty());
}

TEST_F(LSEENDDiarizerTests, AFailedEnrolmentLeavesEverythingAsItWas) {
  // The second diarizer is a control. It gets the same audio and names but no enrolment, so a
  // difference between the two can only come from the failed attempt.
  const auto tried = diarizer();
  const auto untouched = diarizer();
  const auto first = std::span(turns).first(5 * kStep);
  for (const auto& d : {tried, untouched}) {
    d->process(first, std::nullopt);
    d->timeline()->upsertSpeaker(std::string("Ann"), 0);
    d->timeline()->upsertSpeaker(std::string("Ben"), 1);
  }
  // Segments must exist by now, since otherwise the enrolment would not count as mid session and
  // the warning checked below would not be due.
  ASSERT_TRUE(tried->timeline()->hasSegments());
  const platform::LogCapture capture;
  // Voice 0 claims slot 0, which is named, and overwriting is not allowed.
  EXPECT_FALSE(
      tried->enrollSpeaker(lseendVoiceAudio(2.0, {{0, 0.2, 1.6}}), std::nullopt, "Cy", false));
  bool warned = false;
  for (const auto& record : capture.records()) {
    warned |= record.message ==
              "Enrolling speaker mid session. The timeline will be reset if successful.";
  }
  EXPECT_TRUE(warned);
  EXPECT_TRUE(compareTimelines(recordOf(*untouched->timeline()), recordOf(*tried->timeline()), {}));
  EXPECT_EQ(tried->numFramesProcessed(), untouched->numFramesProcessed());
  EXPECT_EQ(cachesOf(*tried), cachesOf(*untouched));
  // Queued audio and the mask are not part of the comparisons above. Feeding both diarizers the
  // remaining second brings out a leftover of the enrolment clip there, as it would shift later
  // frames or caches.
  for (const auto& d : {tried, untouched}) {
    d->process(std::span(turns).subspan(5 * kStep), std::nullopt);
    d->finalizeSession();
  }
  EXPECT_TRUE(compareTimelines(recordOf(*untouched->timeline()), recordOf(*tried->timeline()), {}));
  EXPECT_EQ(cachesOf(*tried), cachesOf(*untouched));

  // With overwriting the named slot is taken over.
  const auto taken =
      tried->enrollSpeaker(lseendVoiceAudio(2.0, {{0, 0.2, 1.6}}), std::nullopt, "Cy", true);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->index(), 0);
  EXPECT_EQ(taken->name(), "Cy");
  // Overwriting takes slot 0 from Ann only; the name in the other slot has to stay.
  EXPECT_EQ(tried->timeline()->speakers().at(1)->name(), "Ben");
}

TEST_F(LSEENDDiarizerTests, EnrolmentWithoutANamePrefersASlotWithoutASpeaker) {
  const auto d = diarizer();
  // Slot 1 has a speaker; the clip holds a long stretch of voice 1 and a short one of voice 0.
  d->process(lseendVoiceAudio(4.0, {{1, 0.5, 2.5}}), std::nullopt);
  d->finalizeSession();
  ASSERT_EQ(d->timeline()->speakers().size(), 1u);
  const std::vector<float> clip = lseendVoiceAudio(4.0, {{1, 0.2, 2.5}, {0, 3.0, 3.5}});
  const auto speaker = d->enrollSpeaker(clip, std::nullopt, std::nullopt, false);
  ASSERT_TRUE(speaker);
  // Voice 1 fills 2.3 s of the clip and voice 0 only 0.5 s, yet slot 0 wins because slot 1 already
  // has a speaker. A free slot ranks above a better score.
  EXPECT_EQ(speaker->index(), 0);
  EXPECT_EQ(d->timeline()->speakers().size(), 2u);
  // The enrolment came after a finished stream, so its success also cleared the old segments while
  // both speakers stayed.
  EXPECT_FALSE(d->timeline()->hasSegments());

  // With both slots taken the higher score wins.
  const auto again = d->enrollSpeaker(clip, std::nullopt, std::nullopt, false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->index(), 1);
  // Silence claims no slot.
  EXPECT_FALSE(d->enrollSpeaker(lseendVoiceAudio(2.0, {}), std::nullopt, std::nullopt, false));
}

TEST_F(LSEENDDiarizerTests, AFailingStepPostsNothingOfItsCall) {
  // The wrapper goes between the real fixture model and LSEENDModel, so the diarizer runs its
  // normal path and only the chosen prediction fails.
  auto faulty = std::make_shared<platform::FaultInjectingModel>(model()->model());
  const auto d = std::make_shared<LSEENDDiarizer>(std::make_shared<LSEENDModel>(faulty));
  d->process(std::span(turns).first(3 * kStep), std::nullopt);
  const std::int64_t frames = d->numFramesProcessed();
  const std::vector<float> before = d->timeline()->finalizedPredictions();
  // Counting from the calls already made, the first step of the next process() succeeds and the
  // second fails. This is the case that matters: results of the good step exist by then and must
  // still not be posted, because the call as a whole throws.
  faulty->failOnCall(faulty->callCount() + 2);
  EXPECT_THROW(d->process(std::span(turns).subspan(3 * kStep), std::nullopt),
               platform::MLModelError);
  EXPECT_EQ(d->numFramesProcessed(), frames);
  EXPECT_EQ(d->timeline()->finalizedPredictions(), before);
  // The stream goes on after the failed step.
  EXPECT_TRUE(d->finalizeSession().has_value());
  // Frames are still added after the error, so a failed call must not leave the session unable to
  // finish.
  EXPECT_GT(d->numFramesProcessed(), frames);
}

TEST_F(LSEENDDiarizerTests, ConformsToTheDiarizerProtocol) {
  const std::shared_ptr<LSEENDModel> shared = model();
  const std::vector<float> audio = lseendVoiceAudio(4.0, {{0, 0.4, 1.6}, {1, 2.0, 3.4}});
  DiarizerConformanceOptions options;
  // Both piece sizes are smaller than a step, and 2999 does not divide 8000, so piece ends fall at
  // changing positions within a step.
  options.stepPieceSize = 2999;
  options.maxRandomPiece = 5000;
  // The factory builds a new diarizer on each call, but they all use the one loaded model, so
  // stream state must not live in the model.
  expectDiarizerConformance(
      [shared]() -> std::shared_ptr<Diarizer> { return std::make_shared<LSEENDDiarizer>(shared); },
      audio, options);
}

TEST_F(LSEENDDiarizerTests, TwoStreamsShareOneModel) {
  const std::shared_ptr<LSEENDModel> shared = model();
  const std::vector<float> other = lseendVoiceAudio(6.0, {{1, 0.2, 2.5}, {0, 2.5, 5.0}});
  // Each run owns its diarizer, so the model is the only thing the threads share. The 1234-sample
  // pieces do not divide the audio, and the minimum cuts the last one to 1108 samples.
  const auto run = [&](const std::vector<float>& audio) {
    LSEENDDiarizer d(shared);
    for (std::size_t at = 0; at < audio.size(); at += 1234) {
      d.process(std::span(audio).subspan(at, std::min<std::size_t>(1234, audio.size() - at)),
                std::nullopt);
    }
    d.finalizeSession();
    return recordOf(*d.timeline());
  };
  // The expected timelines come from running one stream after the other, before the threads start.
  // Different audio for each stream matters: with equal audio, state leaking from one to the other
  // could go unnoticed.
  const TimelineRecord expectedA = run(turns);
  const TimelineRecord expectedB = run(other);
  TimelineRecord a;
  TimelineRecord b;
  std::thread first([&] { a = run(turns); });
  std::thread second([&] { b = run(other); });
  first.join();
  second.join();
  // Each thread writes only its own record, and both are read after the joins, so the records need
  // no lock.
  EXPECT_TRUE(compareTimelines(expectedA, a, {}));
  EXPECT_TRUE(compareTimelines(expectedB, b, {}));
}

}  // namespace
}  // namespace sonarelle::testing
