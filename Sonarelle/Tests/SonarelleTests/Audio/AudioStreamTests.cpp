/*
 * Tests a buffer that takes audio in writes of varying size and hands it out as timed, possibly
 * overlapping chunks. Chunks leave either by push, through a bound callback that runs as writes
 * complete a chunk, or by pull, through the read methods, and both draw on the same buffer. The
 * tests cover sizing, startup and overflow strategies, timestamps, failing or unbinding callbacks,
 * and use from several threads. Most run at 1 Hz with the stream starting at time 10, so expected
 * times can be counted off by hand.
 */
#include "Shared/AudioStream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <numeric>
#include <thread>

#include "MediaIO/AVAudioPCMBuffer.h"
#include "MediaIOTestSupport/AudioFixtures.h"

namespace sonarelle {
namespace {

using Chunking = AudioStreamChunkingStrategy;
using Startup = AudioStreamStartupStrategy;

// Streams at 1 Hz, so durations and times are sample counts.
AudioStream stream(Chunking chunking, Startup startup, double chunk = 4, double skip = 1,
                   std::optional<double> capacity = std::nullopt, double start = 10) {
  // By default a chunk of 4 moves on by 1, so neighbours share 3 samples. Without a capacity the
  // buffer holds chunk plus skip, here 5 samples.
  return AudioStream(chunk, skip, start, chunking, startup, 1.0, capacity);
}

// Both ends are included: range(6, 9) gives 6, 7, 8, 9.
std::vector<float> range(int first, int last) {
  std::vector<float> values;
  for (int v = first; v <= last; ++v) values.push_back(static_cast<float>(v));
  return values;
}

// The recorder captures this, so the object has to stay where it is for as long as the stream may
// call back.
struct Delivered {
  std::vector<AudioStream::Chunk> chunks;
  AudioStream::Callback recorder() {
    return [this](std::vector<float> chunk, double start) { chunks.push_back({std::move(chunk), start}); };
  }
};

void expectChunk(const AudioStream::Chunk& chunk, const std::vector<float>& samples, double start) {
  EXPECT_EQ(chunk.chunk, samples);
  EXPECT_EQ(chunk.chunkStartTime, start);
}

TEST(AudioStreamTests, SizesComeFromDurationsRoundedHalfAwayFromZero) {
  // Without a skip the stream moves on by a whole chunk, hence no overlap.
  const AudioStream plain(1.0, std::nullopt, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
  EXPECT_EQ(plain.chunkSize(), 16000);
  EXPECT_EQ(plain.skipSize(), 16000);
  EXPECT_EQ(plain.chunkOverlap(), 0.0);
  EXPECT_EQ(plain.overlapSize(), 0);
  // 0.5 s at 3 Hz is 1.5 samples, which rounds up to 2.
  const AudioStream rounded(0.5, std::nullopt, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 3);
  EXPECT_EQ(rounded.chunkSize(), 2);

  struct Case {
    double chunk;
    std::optional<double> skip;
    std::optional<double> capacity;
    AudioStreamError::Kind kind;
  };
  // At 16000 Hz, 0.00003 s is 0.48 samples and rounds to a chunk of 0. A skip must be above zero
  // and no longer than the chunk, and a capacity of 0.9 s can't hold a chunk of 1 s.
  const Case cases[] = {
      {0.00003, std::nullopt, std::nullopt, AudioStreamError::Kind::invalidChunkDuration},
      {0.00003, 0.0, 0.0, AudioStreamError::Kind::invalidChunkDuration},  // tested first
      {1.0, 0.0, std::nullopt, AudioStreamError::Kind::invalidChunkSkip},
      {1.0, 1.5, std::nullopt, AudioStreamError::Kind::invalidChunkSkip},
      {1.0, 0.5, 0.9, AudioStreamError::Kind::bufferTooSmall},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chunk);
    try {
      AudioStream(c.chunk, c.skip, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000, c.capacity);
      ADD_FAILURE() << "made a stream";
    } catch (const AudioStreamError& error) {
      EXPECT_EQ(error.kind(), c.kind);
    }
  }
}

TEST(AudioStreamTests, DefaultCapacityHoldsChunkPlusSkip) {
  AudioStream s(1.0, std::nullopt, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
  // Chunk and skip are 16000 samples each, so 32000 just fit. One more, as written below, pushes
  // out the oldest sample and moves the first start time to 1 / 16000.
  s.write(std::vector<float>(32000, 0.5f));
  EXPECT_EQ(s.readChunkIfAvailable()->chunkStartTime, 0.0);
  AudioStream overflowing(1.0, std::nullopt, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
  overflowing.write(std::vector<float>(32001, 0.5f));
  EXPECT_EQ(overflowing.readChunkIfAvailable()->chunkStartTime, 1.0 / 16000);
}

TEST(AudioStreamTests, StartSilentPadsTheFirstChunksWithZeros) {
  for (Chunking chunking : {Chunking::useFixedSkip, Chunking::useMostRecent}) {
    SCOPED_TRACE(static_cast<int>(chunking));
    AudioStream s = stream(chunking, Startup::startSilent);
    s.write(std::vector<float>{1});
    // The only real sample belongs to time 10. Three zeros in front of it fill the chunk and move
    // its start back to 7.
    expectChunk(*s.readChunkIfAvailable(), {0, 0, 0, 1}, 7);
    s.write(std::vector<float>{2});
    expectChunk(*s.readChunkIfAvailable(), {0, 0, 1, 2}, 8);
    EXPECT_FALSE(s.readChunkIfAvailable());
  }
}

TEST(AudioStreamTests, RampUpGrowsChunksByOneSkip) {
  AudioStream s = stream(Chunking::useFixedSkip, Startup::rampUpChunkSize);
  std::vector<std::pair<std::size_t, double>> seen;
  for (int v = 1; v <= 6; ++v) {
    s.write(std::vector<float>{static_cast<float>(v)});
    const auto chunk = s.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    seen.emplace_back(chunk->chunk.size(), chunk->chunkStartTime);
  }
  // Chunks grow from 1 to 4 samples while their start stays at 10. Once full size is reached the
  // window slides instead, so the fifth holds samples 2 to 5 and starts at 11.
  EXPECT_EQ(seen, (std::vector<std::pair<std::size_t, double>>{{1, 10}, {2, 10}, {3, 10}, {4, 10}, {4, 11}, {4, 12}}));
}

TEST(AudioStreamTests, OverflowKeepsTheNewestOrDropsTheOldest) {
  {
    AudioStream s = stream(Chunking::useMostRecent, Startup::waitForFullChunk, 4, 1, 5);
    Delivered delivered;
    s.bind(delivered.recorder());
    // Ten samples meet a capacity of 5. Only the newest full chunk is delivered, and the older 5
    // to 8, though complete, is passed over.
    s.write(range(0, 9));
    ASSERT_EQ(delivered.chunks.size(), 1u);
    expectChunk(delivered.chunks[0], range(6, 9), 16);
    s.write(std::vector<float>{10});  // 7 to 9 were kept as the overlap
    ASSERT_EQ(delivered.chunks.size(), 2u);
    expectChunk(delivered.chunks[1], range(7, 10), 17);
  }
  {
    AudioStream s = stream(Chunking::useFixedSkip, Startup::waitForFullChunk, 4, 1, 5);
    Delivered delivered;
    s.bind(delivered.recorder());
    // Here 0 to 4 are lost to overflow, so the buffer starts at 10 + 5 = 15. The remaining five
    // samples still give two chunks, one skip apart.
    s.write(range(0, 9));
    ASSERT_EQ(delivered.chunks.size(), 2u);
    expectChunk(delivered.chunks[0], range(5, 8), 15);
    expectChunk(delivered.chunks[1], range(6, 9), 16);
    s.write(std::vector<float>{10});
    ASSERT_EQ(delivered.chunks.size(), 3u);
    expectChunk(delivered.chunks[2], range(7, 10), 17);
  }
}

TEST(AudioStreamTests, TimestampsInsertZerosOrOverwriteTheNewest) {
  AudioStream later = stream(Chunking::useFixedSkip, Startup::waitForFullChunk, 4, 4, 200);
  later.write(std::vector<float>{1, 2});                                 // ends at 12
  // A timestamp gives the end of the written samples. Two samples ending at 114 begin at 112, and
  // the 100 missing since 12 are filled with zeros.
  later.write(std::vector<float>{3, 4}, 10 + 2 + 100 + 2);               // 100 samples late
  const auto first = later.readChunkIfAvailable();
  expectChunk(*first, {1, 2, 0, 0}, 10);
  // Starts at 1 because the first chunk has already been read above.
  int chunks = 1;
  std::vector<float> last;
  while (auto next = later.readChunkIfAvailable()) {
    ++chunks;
    last = next->chunk;
  }
  // 2 + 100 + 2 samples in chunks of 4 make 26 without a remainder.
  EXPECT_EQ(chunks, 26);  // 104 samples
  EXPECT_EQ(last, (std::vector<float>{0, 0, 3, 4}));

  AudioStream earlier = stream(Chunking::useFixedSkip, Startup::waitForFullChunk, 4, 4, 8);
  earlier.write(std::vector<float>{1, 2, 3});       // ends at 13
  // Two samples ending at 13 cover times 11 and 12, so 8 and 9 replace 2 and 3. The next write
  // without a timestamp carries on from 13.
  earlier.write(std::vector<float>{8, 9}, 10 + 3);  // ends where the last write ended
  earlier.write(std::vector<float>{5, 6});
  expectChunk(*earlier.readChunkIfAvailable(), {1, 8, 9, 5}, 10);

  AudioStream beforeStart = stream(Chunking::useFixedSkip, Startup::waitForFullChunk, 4, 4, 8);
  beforeStart.write(std::vector<float>{1, 2});
  // Four samples ending at 11 begin at 7, before anything buffered, so the stream's start moves
  // back to 7.
  beforeStart.write(std::vector<float>{7, 8, 9, 6}, 10 + 1);  // starts 3 before the buffer
  expectChunk(*beforeStart.readChunkIfAvailable(), {7, 8, 9, 6}, 7);
}

TEST(AudioStreamTests, EmptyWritesDeliverNothing) {
  AudioStream s = stream(Chunking::useFixedSkip, Startup::waitForFullChunk, 4, 1, 10);
  // Written before a callback is bound, so the three chunks already complete stay in the buffer.
  s.write(range(1, 6));
  Delivered delivered;
  s.bind(delivered.recorder());
  // An empty write ignores its timestamp: it neither fills the gap up to 1000 with zeros nor
  // triggers delivery of the waiting chunks.
  s.write(std::vector<float>{}, 1000.0);
  EXPECT_TRUE(delivered.chunks.empty());
  s.write(std::vector<float>{7});
  // Seven samples hold 7 - 4 + 1 = 4 chunks at a skip of 1.
  EXPECT_EQ(delivered.chunks.size(), 4u);  // all due chunks at once
}

TEST(AudioStreamTests, ACallbackThatUnbindsStopsDelivery) {
  AudioStream s = stream(Chunking::useFixedSkip, Startup::waitForFullChunk, 4, 1, 10);
  int calls = 0;
  s.bind([&](std::vector<float>, double) {
    ++calls;
    // Runs while write is still delivering, so the stream has to accept calls from inside its
    // callback and check the binding again before the next chunk.
    s.unbind();
  });
  s.write(range(1, 8));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(s.hasNewChunk());
  // Eight samples made five chunks due. The first was used up by the callback, and the others can
  // still be pulled.
  expectChunk(*s.readChunkIfAvailable(), range(2, 5), 11);
}

TEST(AudioStreamTests, AFailingCallbackFailsTheWriteAndLeavesLaterChunks) {
  AudioStream s = stream(Chunking::useFixedSkip, Startup::waitForFullChunk, 4, 1, 10);
  s.bind([](std::vector<float>, double) { throw platform::Error("test", 1, "refused"); });
  EXPECT_THROW(s.write(range(1, 6)), platform::Error);
  s.unbind();
  // The chunk passed to the throwing callback counts as consumed, so reading goes on with the
  // second one.
  expectChunk(*s.readChunkIfAvailable(), range(2, 5), 11);
  expectChunk(*s.readChunkIfAvailable(), range(3, 6), 12);
  EXPECT_FALSE(s.readChunkIfAvailable());
}

TEST(AudioStreamTests, PullingTooEarlyChangesNothing) {
  AudioStream s = stream(Chunking::useMostRecent, Startup::waitForFullChunk);
  s.write(range(1, 3));
  EXPECT_FALSE(s.hasNewChunk());
  EXPECT_FALSE(s.readChunkIfAvailable());
  // Three samples are too few for a chunk of 4, so the handler isn't called and the result is
  // empty. The samples stay buffered and count towards the next attempt.
  EXPECT_FALSE(s.withChunkIfAvailable<std::deque<float>>([](std::deque<float>, double) { return 1; }));
  s.write(std::vector<float>{4});
  const auto sum = s.withChunkIfAvailable<std::list<float>>([](std::list<float> chunk, double start) {
    return std::accumulate(chunk.begin(), chunk.end(), 0.0f) + static_cast<float>(start);
  });
  // The samples 1 to 4 add up to 10, and the start time adds another 10.
  EXPECT_EQ(sum, 10.0f + 10.0f);
}

TEST(AudioStreamTests, BindsCollectionsAndWritesOtherShapes) {
  AudioStream s = stream(Chunking::useFixedSkip, Startup::waitForFullChunk, 4, 4, 8);
  std::vector<std::deque<float>> chunks;
  s.bind<std::deque<float>>(std::function<void(std::deque<float>, double)>(
      [&](std::deque<float> chunk, double) { chunks.push_back(std::move(chunk)); }));
  // Capacity for 8 samples lets a single write complete two chunks of 4 without overflow.
  s.write(std::list<float>{1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_EQ(chunks, (std::vector<std::deque<float>>{{1, 2, 3, 4}, {5, 6, 7, 8}}));

  // A stereo buffer at 48 kHz arrives as 16 kHz mono.
  AudioStream converted(1.0, std::nullopt, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
  const auto tone = platform::testing::tone(440, 48000, 48000, 0.5);
  auto buffer = platform::AVAudioPCMBuffer::make(
      *platform::AVAudioFormat::make(platform::AVAudioCommonFormat::pcmFormatFloat32, 48000, 2, false), 48000);
  // The same tone goes into both channels, so averaging them to mono keeps the amplitude at 0.5.
  std::copy(tone.begin(), tone.end(), buffer->floatChannelData()[0]);
  std::copy(tone.begin(), tone.end(), buffer->floatChannelData()[1]);
  buffer->setFrameLength(48000);
  converted.write(*buffer);
  const auto chunk = converted.readChunkIfAvailable();
  // 48000 frames at a third of the rate give 16000 samples, just one full chunk. A conversion that
  // came out a sample short would deliver nothing.
  ASSERT_TRUE(chunk);
  EXPECT_NEAR(platform::testing::toneAmplitude({chunk->chunk.begin() + 500, chunk->chunk.end() - 500}, 440, 16000),
              0.5, 0.005);
}

TEST(AudioStreamTests, AsynchronousHandlersReceiveEveryChunk) {
  // These are declared outside the stream's block because handlers may still run after the stream
  // is gone, and they use all three.
  std::mutex mutex;
  std::condition_variable done;
  std::vector<double> starts;
  {
    AudioStream s = stream(Chunking::useFixedSkip, Startup::waitForFullChunk, 2, 2, 16);
    s.bind(platform::TaskPriority::utility, [&](std::vector<float> chunk, double start) {
      std::lock_guard lock(mutex);
      EXPECT_EQ(chunk.size(), 2u);
      starts.push_back(start);
      done.notify_all();
    });
    s.write(range(1, 10));
  }
  std::unique_lock lock(mutex);
  // Waits for 5 chunks of 2 from 10 samples. The time limit turns a lost handler into a failure
  // instead of a hang.
  ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(30), [&] { return starts.size() == 5; }));
  // Handlers running asynchronously may finish in any order, so only the set of start times is
  // compared.
  std::sort(starts.begin(), starts.end());
  EXPECT_EQ(starts, (std::vector<double>{10, 12, 14, 16, 18}));
}

TEST(AudioStreamTests, ConcurrentWritersAndReadersLoseNothing) {
  constexpr int kWriters = 4;
  constexpr int kBatches = 500;
  constexpr int kBatch = 3;
  // With skip equal to chunk size, each sample belongs to exactly one chunk. The capacity equals
  // the 6000 samples written in total, so overflow can't drop any, and 6000 / 5 leaves no partial
  // chunk behind.
  AudioStream s(5, 5, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 1.0, kWriters * kBatches * kBatch);
  // Atomic because the reader thread and the writers' callbacks update the counts while other
  // threads run.
  std::atomic<long> pulled{0};
  std::atomic<long> pushed{0};
  std::atomic<bool> writing{true};
  s.bind([&](std::vector<float> chunk, double) { pushed += static_cast<long>(chunk.size()); });
  std::thread reader([&] {
    while (writing) {
      if (auto chunk = s.readChunkIfAvailable()) pulled += static_cast<long>(chunk->chunk.size());
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // The index w is captured by value, as the loop changes it while the threads are starting.
    writers.emplace_back([&, w] {
      for (int b = 0; b < kBatches; ++b) {
        s.write(std::vector<float>(kBatch, static_cast<float>(w)));
        // One writer removes the callback halfway, so delivery switches from push to pull while
        // the others keep writing.
        if (b == kBatches / 2 && w == 0) s.unbind();
      }
    });
  }
  for (auto& writer : writers) writer.join();
  // Cleared only after every writer has joined, so the reader keeps pulling during the writes. The
  // loop after its join then drains whatever is left before the totals are compared.
  writing = false;
  reader.join();
  while (auto chunk = s.readChunkIfAvailable()) pulled += static_cast<long>(chunk->chunk.size());
  EXPECT_EQ(pulled + pushed, kWriters * kBatches * kBatch);
}

}  // namespace
}  // namespace sonarelle
