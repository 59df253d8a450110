// NemotronTranscribeLiteManager's speaker-labelled transcription: the diarizer on a task of its
// own, the recognition inside the actor, then one label per word.
#include <chrono>
#include <exception>

#include "ASR/NemotronTranscribeLite/NemotronTranscribeLiteConfig.h"
#include "ASR/NemotronTranscribeLite/NemotronTranscribeLiteManager.h"
#include "ASR/NemotronTranscribeLite/NemotronTranscribeLiteSpeakers.h"
#include "Concurrency/SuspensionGuard.h"
#include "Concurrency/Task.h"
#include "Diarizer/Nemotron3/Nemotron3Config.h"
#include "Diarizer/Nemotron3/Nemotron3Diarizer.h"
#include "Diarizer/Nemotron3/Nemotron3Models.h"

namespace sonarelle {

namespace {

namespace Config = NemotronTranscribeLiteConfig;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

// Uses no manager state, so it can run on the child task without mutex_. The clock starts before
// the models load, so the reported seconds cover download and loading as well as the run.
NemotronTranscribeLiteManager::Diarization NemotronTranscribeLiteManager::diarize(std::span<const float> audio,
                                                                                  platform::MLComputeUnits computeUnits) {
  const auto start = Clock::now();
  const Nemotron3Config config = Nemotron3Config::offline();
  // Stops here when the cancel came before the task got going, which saves the load and a possible
  // download.
  platform::Task::checkCancellation();
  Nemotron3Models models = Nemotron3Models::loadFromHuggingFace(config, std::nullopt, computeUnits);
  // A transcription that failed meanwhile needs no diarization.
  platform::Task::checkCancellation();
  Nemotron3Diarizer diarizer(config, std::move(models));
  Nemotron3Diarizer::CompleteResult complete = diarizer.processComplete(audio);
  return Diarization{std::move(complete.probabilities), complete.frameCount, secondsSince(start)};
}

NemotronTranscribeLiteResult NemotronTranscribeLiteManager::transcribeWithSpeakers(
    std::span<const float> audio, platform::MLComputeUnits diarizerComputeUnits) {
  std::unique_lock lock(mutex_);
  const auto t0 = Clock::now();
  // The child only reads `audio` and writes `diarization`; both outlive it, since every path
  // below waits for it.
  Diarization diarization;
  platform::Task child([&diarization, audio, diarizerComputeUnits] {
    diarization = diarize(audio, diarizerComputeUnits);
  });

  NemotronTranscribeLiteResult transcription;
  try {
    transcription = transcribeLocked(audio);
  } catch (...) {
    // Cancelling only asks the child to stop at its next check, so the wait below is still needed:
    // until the child ends it may write into this call's diarization.
    child.cancel();
    {
      platform::SuspensionGuard suspended(lock);
      try {
        child.value();
      } catch (...) {
        // The transcription's error is the one seen.
      }
    }
    // The inner handler has finished by now, so this rethrows what transcribeLocked threw.
    throw;
  }
  {
    platform::SuspensionGuard suspended(lock);
    // Rethrows a diarizer failure; once it returns normally, diarization is complete and can be
    // read.
    child.value();
  }

  // One second of audio is 16,000 / 160 = 100 mel frames, then (100 + 7) / 8 = 13 encoder frames,
  // the length the speaker activity is aligned to.
  const int melFrames = static_cast<int>(audio.size() / Config::hopLength);
  const int encoderFrames = (melFrames + Config::stack - 1) / Config::stack;
  const std::vector<int> labels = NemotronTranscribeLiteSpeakers::speakers(
      transcription.words, diarization.probabilities, diarization.frames, encoderFrames, Nemotron3Config::numSpeakers);
  for (std::size_t i = 0; i < transcription.words.size(); ++i) transcription.words[i].speaker = labels[i];
  transcription.timings.diarizerSeconds = diarization.seconds;
  // Measured from after the lock was first taken, so queueing behind an earlier call is left out,
  // while the wait for the diarizer counts.
  transcription.timings.totalSeconds = secondsSince(t0);
  return transcription;
}

}  // namespace sonarelle
