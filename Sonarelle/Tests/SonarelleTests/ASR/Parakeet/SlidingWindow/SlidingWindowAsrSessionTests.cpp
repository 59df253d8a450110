// The sliding-window session over the default models folder of a temporary XDG_DATA_HOME: the
// TDT fixture set for its recognisers and the unified stand-in set for catalogue engines, loaded
// with the hub offline.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "ASR/Parakeet/SlidingWindow/SlidingWindowAsrSession.h"
#include "ASR/Parakeet/Unified/StreamingUnifiedAsrManager.h"
#include "ASR/Parakeet/Unified/UnifiedAsrManager.h"
#include "Logging/LogCapture.h"
#include "ScopedEnvironment.h"
#include "Shared/AppLogger.h"
#include "Shared/Download/ModelHub.h"
#include "TdtFixtureModels.h"
#include "TemporaryDirectory.h"
#include "UnifiedFixtures.h"

namespace {

using sonarelle::AudioSource;
using sonarelle::SlidingWindowAsrConfig;
using sonarelle::SlidingWindowAsrSession;
using sonarelle::StreamingModelVariant;
using namespace sonarelle::testing;
namespace fs = std::filesystem;

// Written once: <data>/Sonarelle/Models/<v3 folder> and <parakeet unified folder>.
const fs::path& dataHome() {
  // A local static is initialised once, even with several threads, so the model sets are written
  // on first use and shared by the tests. The directory object is never deleted and so outlives
  // every fixture.
  static platform::testing::TemporaryDirectory* directory = [] {
    auto* made = new platform::testing::TemporaryDirectory();
    const fs::path models = made->path() / "Sonarelle" / "Models";
    writeTdtModelSet(models / std::string(sonarelle::AsrModelVersion(sonarelle::AsrModelVersion::v3).repo().folderName()));
    writeUnifiedFolder(models / std::string(sonarelle::Repo(sonarelle::Repo::parakeetUnified).folderName()));
    return made;
  }();
  return directory->path();
}

// Gives each test a private data folder setting, a log capture and a hook on model loading. The
// hook counts loads of the recogniser's model set, can hold the first one, and swaps the unified
// models for scripted networks. Console mirroring and the hub's offline mode are process-wide, so
// the constructor sets them and the destructor puts them back.
class SlidingWindowSessionTests : public ::testing::Test {
 protected:
  SlidingWindowSessionTests() {
    sonarelle::AppLogger::setMirrorsToConsole(false);
    environment_.set("XDG_DATA_HOME", dataHome().string());
    // Offline, a model set that is not in the folder makes creation fail instead of starting a
    // download.
    sonarelle::ModelHub::setOfflineMode(true);
  }
  ~SlidingWindowSessionTests() override {
    sonarelle::ModelHub::setOfflineMode(false);
    sonarelle::AppLogger::setMirrorsToConsole(true);
  }

  // Keeps the level with each message, so a test can also check that a duplicate stream is logged
  // as an error. Other categories are left out.
  std::vector<std::pair<platform::OSLogType, std::string>> sessionLog() const {
    std::vector<std::pair<platform::OSLogType, std::string>> lines;
    for (const auto& record : capture_.records()) {
      if (record.category == "SlidingWindowSession") lines.emplace_back(record.type, record.message);
    }
    return lines;
  }
  std::vector<std::string> sessionMessages() const {
    std::vector<std::string> lines;
    for (const auto& [type, message] : sessionLog()) lines.push_back(message);
    return lines;
  }
  int preprocessorLoads() const { return preprocessorLoads_; }

  ScopedEnvironment environment_;
  platform::LogCapture capture_;
  UnifiedNetworks networks_;
  // Atomic because overlapping creations load models on different threads while the test reads the
  // count.
  std::atomic<int> preprocessorLoads_ = 0;
  // Holds the first TDT set load while `holdFirstLoad` is set, until `releaseLoad`.
  std::mutex holdMutex_;
  std::condition_variable holdChanged_;
  bool holdFirstLoad_ = false;
  bool loadHeld_ = false;
  bool released_ = false;
  // Declared last, so it is destroyed first: the hook is gone before the mutex, the networks and
  // the counter that it uses through `this`.
  platform::ScopedModelLoadHook counting_{[this](std::shared_ptr<platform::MLModel> model, const fs::path& path) {
    // Each TDT set has one preprocessor, so this counts set loads. The comparison uses the value
    // before the increment, so only the first load can enter the block, and a second one passes
    // while the first is held.
    if (path.filename() == "Preprocessor.mlmodelc" && preprocessorLoads_++ == 0) {
      std::unique_lock lock(holdMutex_);
      if (holdFirstLoad_) {
        loadHeld_ = true;
        holdChanged_.notify_all();
        // Waiting gives up the mutex, which lets the test set `released_`. The predicate also
        // covers a release that came before the wait.
        holdChanged_.wait(lock, [&] { return released_; });
      }
    }
    // The unified stand-ins go on to the scripted networks, as UnifiedNetworks' own hook would.
    const std::string name = path.filename().string();
    if (name.find("unified_encoder") != std::string::npos) return std::shared_ptr<platform::MLModel>(networks_.encoder);
    if (name.find("unified_decoder") != std::string::npos) return std::shared_ptr<platform::MLModel>(networks_.decoder);
    if (name.find("unified_joint") != std::string::npos) return std::shared_ptr<platform::MLModel>(networks_.joint);
    return model;
  }};
};

using Type = platform::OSLogType;

// Walks one session through creation, a duplicate, removal, cleanup and reuse, then compares the
// complete log. A call that logs nothing, such as the second removal of the system stream, is
// checked by the absence of a line.
TEST_F(SlidingWindowSessionTests, OneStreamPerSourceOverOneModelSet) {
  SlidingWindowAsrSession session;
  const SlidingWindowAsrConfig config = SlidingWindowAsrConfig::default_();
  const auto microphone = session.createStream(AudioSource::microphone, config);
  // The source alone decides whether a stream exists. The 5 s configuration passed here is
  // ignored, and the returned stream keeps its 11 s chunks.
  const auto again = session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::custom(5.0, 0.9));
  EXPECT_EQ(again, microphone);
  EXPECT_EQ(again->config().chunkSeconds, config.chunkSeconds);
  EXPECT_EQ(config.chunkSeconds, 11.0);
  const auto system = session.createStream(AudioSource::system, config);
  EXPECT_NE(system, microphone);
  // The first createStream() loaded the models and the second stream shares them, so the count
  // stays at one.
  EXPECT_EQ(preprocessorLoads(), 1);
  EXPECT_EQ(session.getStream(AudioSource::system), system);
  EXPECT_EQ(session.activeStreams().size(), 2u);
  session.loadModels();
  session.removeStream(AudioSource::system);
  session.removeStream(AudioSource::system);
  EXPECT_EQ(session.getStream(AudioSource::system), nullptr);
  // Only the microphone stream is still registered, so the log has a single cancellation line
  // between the start and the end of the cleanup.
  session.cleanup();
  EXPECT_TRUE(session.activeStreams().empty());
  EXPECT_EQ(sessionLog(), (std::vector<std::pair<Type, std::string>>{
                              {Type::info, "Created new SlidingWindowAsrSession"},
                              {Type::info, "Loading ASR models for session..."},
                              {Type::info, "ASR models loaded successfully"},
                              {Type::info, "Creating new stream for source: microphone"},
                              {Type::error, "Stream already exists for source: microphone. Returning existing stream."},
                              {Type::info, "Creating new stream for source: system"},
                              {Type::info, "Models already loaded, skipping initialization"},
                              {Type::info, "Removed stream for source: system"},
                              {Type::info, "Cleaning up SlidingWindowAsrSession..."},
                              {Type::info, "Cancelled stream for source: microphone"},
                              {Type::info, "SlidingWindowAsrSession cleanup complete"},
                          }));
  // Used again after cleanup, the session loads the models anew.
  session.createStream(AudioSource::microphone, config);
  EXPECT_EQ(preprocessorLoads(), 2);
  session.cleanup();
}

TEST_F(SlidingWindowSessionTests, EnginesFromTheCatalogue) {
  SlidingWindowAsrSession session;
  const auto engine = session.createEngine(StreamingModelVariant::parakeetUnified2080ms, AudioSource::system);
  ASSERT_NE(dynamic_cast<sonarelle::StreamingUnifiedAsrManager*>(engine.get()), nullptr);
  // Asking for another variant on an occupied source returns the engine already there. The variant
  // requested is not even loaded, although it has no models in the folder.
  EXPECT_EQ(session.createEngine(StreamingModelVariant::parakeetEou160ms, AudioSource::system), engine);
  const auto offline = session.createEngine(StreamingModelVariant::parakeetUnifiedOffline15s, AudioSource::microphone);
  ASSERT_NE(dynamic_cast<sonarelle::UnifiedAsrManager*>(offline.get()), nullptr);
  EXPECT_EQ(preprocessorLoads(), 0);  // the session's own set plays no part
  EXPECT_EQ(session.getEngine(AudioSource::microphone), offline);
  // Engines are reset, not cleaned up: a holder can go on using them.
  const std::vector<float> audio = burstAudio(60, {{20, 1}});
  // This audio is left pending so that the cleanup below has something to discard.
  engine->appendAudio(*bufferOf(audio.data(), audio.size()));
  session.removeEngine(AudioSource::microphone);
  session.removeEngine(AudioSource::microphone);
  session.cleanup();
  EXPECT_EQ(session.getEngine(AudioSource::system), nullptr);
  EXPECT_EQ(session.getEngine(AudioSource::microphone), nullptr);
  // The cleanup reset the engine, so the earlier burst is gone and the text is empty. The same
  // audio given again yields "words", which shows that the models are still loaded.
  EXPECT_EQ(engine->finish(), "");
  engine->appendAudio(*bufferOf(audio.data(), audio.size()));
  EXPECT_EQ(engine->finish(), "words");
  EXPECT_EQ(sessionMessages(), (std::vector<std::string>{
                                   "Created new SlidingWindowAsrSession",
                                   "Creating Parakeet Unified 0.6B (2080ms) engine for source: system",
                                   "Engine already exists for source: system. Returning existing engine.",
                                   "Creating Parakeet Unified 0.6B (offline 15s batch) engine for source: microphone",
                                   "Removed engine for source: microphone",
                                   "Cleaning up SlidingWindowAsrSession...",
                                   "Reset engine for source: system",
                                   "SlidingWindowAsrSession cleanup complete",
                               }));
}

// A creation that throws must leave its source empty, both for engines and for streams, so that
// the session can still be cleaned up.
TEST_F(SlidingWindowSessionTests, FailuresRegisterNothing) {
  SlidingWindowAsrSession session;
  // No Nemotron set in the folder, and the hub is offline.
  EXPECT_ANY_THROW(session.createEngine(StreamingModelVariant::nemotron560ms, AudioSource::system));
  EXPECT_EQ(session.getEngine(AudioSource::system), nullptr);
  // The session loads its models on the first createStream(), so moving the data folder now, after
  // the session was built, still takes effect.
  SlidingWindowSessionTests::environment_.set("XDG_DATA_HOME", (dataHome() / "nowhere").string());
  EXPECT_ANY_THROW(session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::default_()));
  EXPECT_TRUE(session.activeStreams().empty());
  session.cleanup();
  const auto messages = sessionMessages();
  // The last two messages are adjacent: no stream was cancelled and no engine was reset in
  // between, because none was registered. The two failed creations ensure that enough lines
  // precede them.
  EXPECT_EQ(std::vector<std::string>(messages.end() - 2, messages.end()),
            (std::vector<std::string>{"Cleaning up SlidingWindowAsrSession...", "SlidingWindowAsrSession cleanup complete"}));
}

// Both creations find the source empty, since a stream is registered only after its models have
// loaded. The order is forced: the first is held inside its load, the second runs to completion,
// then the first is released and registers over it.
TEST_F(SlidingWindowSessionTests, OverlappingCreationsBothCreateAndTheLaterRegistrationStays) {
  SlidingWindowAsrSession session;
  {
    std::lock_guard lock(holdMutex_);
    holdFirstLoad_ = true;
  }
  auto first = std::async(std::launch::async, [&] {
    return session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::default_());
  });
  {
    std::unique_lock lock(holdMutex_);
    // The predicate makes this correct even when the load was held before the wait began. From
    // here on the first creation is known to be past its check for an existing stream.
    holdChanged_.wait(lock, [&] { return loadHeld_; });
  }
  // No model set has finished loading yet, so this call loads its own. That is the second load
  // counted below, and the hook does not hold it.
  const auto second = session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::default_());
  EXPECT_EQ(session.getStream(AudioSource::microphone), second);
  {
    std::lock_guard lock(holdMutex_);
    // Set under the mutex, so the held loader cannot miss the change between testing its predicate
    // and going to sleep.
    released_ = true;
  }
  holdChanged_.notify_all();
  const auto registeredLast = first.get();
  EXPECT_NE(registeredLast, second);
  EXPECT_EQ(session.getStream(AudioSource::microphone), registeredLast);
  EXPECT_EQ(preprocessorLoads(), 2);
  const auto messages = sessionMessages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Creating new stream for source: microphone"), 2);
  // The session no longer knows this stream after the replacement, so its cleanup would not reach
  // it and the test cancels it directly.
  second->cancel();
  session.cleanup();
}

// Runs two streams and two engines from four threads over one session. Streams and engines are
// registered separately, so both can occupy the same source.
TEST_F(SlidingWindowSessionTests, BothSourcesStreamAtOnceBesideTwoEngines) {
  SlidingWindowAsrSession session;
  const auto microphone = session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::default_());
  const auto system = session.createStream(AudioSource::system, SlidingWindowAsrConfig::default_());
  const auto live = session.createEngine(StreamingModelVariant::parakeetUnified320ms, AudioSource::microphone);
  const auto batch = session.createEngine(StreamingModelVariant::parakeetUnifiedOffline15s, AudioSource::system);
  const std::vector<float> audio = burstAudio(200, {{20, 1}, {120, 1}});
  std::vector<std::thread> threads;
  std::string liveText, batchText;
  // The fixture models' text for the two streams is not checked. They add load beside the engines,
  // and finish() must return for both.
  for (const auto& stream : {microphone, system}) {
    // The stream is captured by value because the loop variable is gone before the thread ends.
    // The other captures live until the joins below.
    threads.emplace_back([&, stream] {
      for (std::size_t at = 0; at < audio.size(); at += 3200) {
        // The last buffer may be shorter, so its length is limited to what remains of the audio.
        stream->streamAudio(bufferOf(audio.data() + at, std::min<std::size_t>(3200, audio.size() - at)));
      }
      (void)stream->finish();
    });
  }
  threads.emplace_back([&] {
    for (std::size_t at = 0; at < audio.size(); at += 3200) {
      live->appendAudio(*bufferOf(audio.data() + at, std::min<std::size_t>(3200, audio.size() - at)));
      live->processBufferedAudio();
    }
    liveText = live->finish();
  });
  threads.emplace_back([&] {
    batch->appendAudio(*bufferOf(audio.data(), audio.size()));
    batchText = batch->finish();
  });
  // The two texts are written by their own threads and read only after all of them have been
  // joined, so they need no lock.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(liveText, "words words");
  EXPECT_EQ(batchText, "words words");
  session.cleanup();
}

// The cleanup runs while another thread is still feeding, at whatever point it happens to arrive.
// The checks therefore hold for any interleaving and say nothing about text or window counts.
TEST_F(SlidingWindowSessionTests, CleanupWhileAStreamDecodes) {
  SlidingWindowAsrSession session;
  const auto stream = session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::default_());
  const std::vector<float> audio = burstAudio(400, {});
  std::thread feeding([&] {
    for (std::size_t at = 0; at < audio.size(); at += 1600) {
      // The test's own pointer keeps the recogniser alive after the session has let go of it, and
      // buffers that arrive after the cancellation are dropped.
      stream->streamAudio(bufferOf(audio.data() + at, std::min<std::size_t>(1600, audio.size() - at)));
    }
  });
  session.cleanup();
  feeding.join();
  EXPECT_TRUE(session.activeStreams().empty());
  const auto messages = sessionMessages();
  EXPECT_EQ(messages.back(), "SlidingWindowAsrSession cleanup complete");
}

}  // namespace
