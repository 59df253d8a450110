// The recogniser under threads, for ThreadSanitizer: a producer streaming audio while windows
// decode, readers of both streams on threads of their own, cancel() from a third thread, and
// recognisers dropped while their streams' termination handlers run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.h"
#include "SlidingWindowTestSupport.h"

namespace {

using sonarelle::SlidingWindowAsrManager;
using namespace sonarelle::testing;

std::shared_ptr<SlidingWindowAsrManager> scriptedManager() {
  auto decoding = std::make_shared<ScriptedWindowDecoding>();
  for (int offset = 0; offset < 2000; ++offset) decoding->script(offset, {{kWThe, kWCat, kWS}, {1, 20, 21}});
  auto manager = SlidingWindowAsrManager::make();
  manager->loadDecoding(decoding);
  return manager;
}

TEST(SlidingWindowConcurrencyTests, ProducerReadersAndCancelOnSeparateThreads) {
  for (int round = 0; round < 4; ++round) {
    const auto manager = scriptedManager();
    auto texts = manager->transcriptionUpdates();
    auto tokens = manager->tokenUpdates();
    manager->startStreaming();
    std::atomic<int> textCount = 0;
    std::atomic<int> tokenCount = 0;
    std::thread textReader([&] {
      while (texts.next()) {
        ++textCount;
        (void)manager->volatileTranscript();
      }
    });
    std::thread tokenReader([&] {
      try {
        while (tokens.next()) ++tokenCount;
      } catch (const std::exception&) {
      }
    });
    std::atomic<bool> producing = true;
    std::thread producer([&] {
      const std::vector<float> piece(1600, 0.1f);
      for (int i = 0; i < 600 && producing; ++i) manager->streamAudio(bufferOf(piece.data(), piece.size()));
    });
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(5 * round));
      if (round % 2 == 0) {
        manager->cancel();
      } else {
        producing = false;
      }
    });
    canceller.join();
    producer.join();
    if (round % 2 == 1) {
      manager->finish();
      manager->cancel();
    }
    textReader.join();
    tokenReader.join();
    EXPECT_LE(tokenCount.load(), textCount.load() + 1);
  }
}

// Dropped after cancel() or with its streams still open: either way the recogniser goes, nothing
// its streams' termination handlers run keeps it, and a reader waiting on its text sees the end.
TEST(SlidingWindowConcurrencyTests, RecognisersDroppedWhileTheirStreamsEnd) {
  using namespace std::chrono_literals;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    auto manager = scriptedManager();
    const std::weak_ptr<SlidingWindowAsrManager> watched = manager;
    auto texts = manager->transcriptionUpdates();
    auto tokens = manager->tokenUpdates();
    manager->startStreaming();
    const std::vector<float> second(16000, 0.1f);
    for (int i = 0; i < 14; ++i) manager->streamAudio(bufferOf(second.data(), second.size()));
    const auto ended = std::make_shared<std::atomic<bool>>(false);
    // The reader owns its stream, so a reader that is never released can be left behind.
    std::thread reader([texts = std::move(texts), ended]() mutable {
      while (texts.next()) {
      }
      *ended = true;
    });
    std::thread dropper([&] {
      if (round % 2 == 0) manager->cancel();  // termination handlers start, holding the recogniser weakly
      manager.reset();
    });
    {
      auto dropped = std::move(tokens);  // the reader lets go as the recogniser goes
    }
    dropper.join();
    // Handlers may hold the recogniser for a moment on threads of their own.
    for (int i = 0; i < 2000 && !(*ended && watched.expired()); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(watched.expired()) << "something still holds the dropped recogniser";
    EXPECT_TRUE(*ended) << "the text reader was never released";
    if (*ended) {
      reader.join();
    } else {
      reader.detach();
    }
  }
}

}  // namespace
