/*
 * Pins down backend names, error texts, chat prompts, the cutting of long recordings and the free
 * disk reading, mostly against exact literals. The cutting tests go through split(), whose
 * segments are views into the caller's samples, and examine them with sizesOf() and
 * expectConsecutiveViews(). They move from recordings that stay whole, through silence and a
 * single quiet stretch, to random audio compared with an independently computed reference. Because
 * nothing is copied, the vector given to split() has to outlive the segments.
 */
#include "ASR/LFM3Audio/LFM3AudioConfig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "ASR/LFM3Audio/LFM3AudioBackend.h"
#include "ASR/LFM3Audio/LFM3AudioError.h"
#include "Foundation/FileManager.h"
#include "LFM3AudioReferences.h"
#include "ScopedEnvironment.h"
#include "TemporaryDirectory.h"

namespace sonarelle {
namespace {

using Segments = std::vector<std::span<const float>>;

// The recogniser's split: 30 s segments, 40 s in one pass, 5 s of search, 16 kHz.
Segments split(const std::vector<float>& samples) {
  // At 16 kHz these seconds become 480,000 samples per segment, 640,000 in a single pass and
  // 80,000 of search, which is where the sample counts in the tests below come from.
  return LFM3AudioConfig::splitLongAudio(samples, 30, 40, 5, 16000);
}

std::vector<std::size_t> sizesOf(const Segments& segments) {
  std::vector<std::size_t> sizes;
  for (const auto& segment : segments) sizes.push_back(segment.size());
  return sizes;
}

// Comparing addresses rather than values proves that the segments are views of the original
// buffer, in order, with no gap and no overlap.
void expectConsecutiveViews(const Segments& segments, const std::vector<float>& samples) {
  const float* next = samples.data();
  for (const auto& segment : segments) {
    EXPECT_EQ(segment.data(), next);
    next += segment.size();
  }
  // Ending exactly at the buffer's end shows that no tail samples were dropped.
  EXPECT_EQ(next, samples.data() + samples.size());
}

TEST(LFM3AudioBackendTests, RawValuesAreExact) {
  EXPECT_EQ(LFM3AudioBackend::fromRawValue("coreml"), LFM3AudioBackend::coreML);
  EXPECT_EQ(LFM3AudioBackend::fromRawValue("coreai"), LFM3AudioBackend::coreAI);
  // Matching is case-sensitive, and unknown or empty text gives no backend rather than a default.
  EXPECT_FALSE(LFM3AudioBackend::fromRawValue("CoreML"));
  EXPECT_FALSE(LFM3AudioBackend::fromRawValue(""));
  for (LFM3AudioBackend backend : LFM3AudioBackend::allCases()) {
    EXPECT_EQ(LFM3AudioBackend::fromRawValue(backend.rawValue()), backend);
  }
  // The hash is that of the raw value, so it must change together with the raw value if that is
  // ever edited.
  EXPECT_EQ(std::hash<LFM3AudioBackend>{}(LFM3AudioBackend::coreAI),
            std::hash<std::string_view>{}("coreai"));
}

TEST(LFM3AudioErrorTests, DescriptionsAreFixedTexts) {
  struct Case {
    LFM3AudioError error;
    const char* description;
  };
  // The two low disk rows fix the rounding: bytes are cut down to whole units of 1,000,000,000, so
  // 12,345,678,901 reads as 12 GB and 999,999,999 as 0 GB.
  const Case cases[] = {
      {LFM3AudioError::unsupportedPlatform(LFM3AudioError::kCoreAIUnsupportedMessage),
       "The LFM3-Audio Core AI backend needs macOS 27 / iOS 27 (Core AI); use .coreML"},
      {LFM3AudioError::modelNotFound("assets/tokenizer.json"),
       "LFM3-Audio model not found: assets/tokenizer.json"},
      {LFM3AudioError::invalidModel("embedding shape"), "Invalid LFM3-Audio model: embedding shape"},
      {LFM3AudioError::contextFull(4100, 4096),
       "LFM3-Audio context full: 4100 positions needed, 4096 available"},
      {LFM3AudioError::processingFailed("empty feed"), "LFM3-Audio processing failed: empty feed"},
      {LFM3AudioError::lowDiskSpace(12'345'678'901, "The model could not be loaded."),
       "LFM3-Audio failed to load with 12 GB free disk; the system likely purged Core ML's compile "
       "cache mid-load. Free at least 30 GB and retry: The model could not be loaded."},
      {LFM3AudioError::lowDiskSpace(999'999'999, "x"),
       "LFM3-Audio failed to load with 0 GB free disk; the system likely purged Core ML's compile "
       "cache mid-load. Free at least 30 GB and retry: x"},
      {LFM3AudioError::speechNotLoaded(),
       "LFM3-Audio speech models are not loaded (load with includeSpeech: true)"},
      {LFM3AudioError::liveSessionActive(),
       "A LFM3-Audio live transcription session is active; finish it first"},
      {LFM3AudioError::noLiveSession(),
       "No LFM3-Audio live transcription session; call startLiveTranscription() first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(c.error.errorDescription(), c.description);
    EXPECT_STREQ(c.error.what(), c.description);
    // The model hub asks thrown errors whether they keep the cache; only low disk space does.
    try {
      // Catching by the base type also checks the inheritance: an error that did not derive from
      // ModelCachePreservingError would escape this try and fail the test.
      throw c.error;
    } catch (const ModelCachePreservingError& preserving) {
      EXPECT_EQ(preserving.preservesModelCache(), c.error.kind() == LFM3AudioError::Kind::lowDiskSpace);
    }
    EXPECT_EQ(c.error.clone()->errorDescription(), c.description);
  }
}

// The prefix ends where the user turn opens and the suffix starts by closing it, so the audio
// belongs between the two. The language changes the system line alone.
TEST(LFM3AudioConfigTests, PromptsWrapTheAudioInAChatTurn) {
  const auto plain = LFM3AudioConfig::asrPrompt(std::nullopt);
  EXPECT_EQ(plain.prefix,
            "<|startoftext|><|im_start|>system\nPerform ASR.<|im_end|>\n<|im_start|>user\n");
  EXPECT_EQ(plain.suffix, "<|im_end|>\n<|im_start|>assistant\n");
  EXPECT_EQ(LFM3AudioConfig::asrPrompt("German").prefix,
            "<|startoftext|><|im_start|>system\nPerform ASR in German.<|im_end|>\n<|im_start|>user\n");
  // An empty language is not treated as a missing one: it is still inserted, leaving "in ." in the
  // prompt. Callers without a language must pass nullopt.
  EXPECT_EQ(LFM3AudioConfig::asrPrompt("").prefix,
            "<|startoftext|><|im_start|>system\nPerform ASR in .<|im_end|>\n<|im_start|>user\n");
  EXPECT_EQ(LFM3AudioConfig::asrPrompt("German").suffix, plain.suffix);
}

TEST(LFM3AudioConfigTests, ShortRecordingsStayWhole) {
  // 640,000 samples is exactly 40 s, so the single-pass limit is inclusive. An empty recording
  // still gives one segment, of length zero, rather than an empty list.
  for (std::size_t count : {std::size_t(0), std::size_t(1), std::size_t(640000)}) {
    SCOPED_TRACE(count);
    const std::vector<float> samples(count, 0.5f);
    const Segments segments = split(samples);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].data(), samples.data());
    EXPECT_EQ(segments[0].size(), count);
  }
  // The temporary vector lives until the end of the full expression, so the size can be read here,
  // but the views could not be kept for a later line.
  EXPECT_EQ(split(std::vector<float>(640001)).size(), 2u);
  // Within one segment's length nothing is cut, whatever the single-pass limit.
  EXPECT_EQ(LFM3AudioConfig::splitLongAudio(std::vector<float>(480000), 30, 1, 5, 16000).size(), 1u);
  // One sample over the segment length is enough for a cut once the 1 s single-pass limit is also
  // exceeded.
  EXPECT_EQ(LFM3AudioConfig::splitLongAudio(std::vector<float>(480001), 30, 1, 5, 16000).size(), 2u);
}

TEST(LFM3AudioConfigTests, SilenceIsCutAtTheFirstWindowOfEachSearchSpan) {
  const std::vector<float> silence(70 * 16000, 0.0f);
  const Segments segments = split(silence);
  // The search covers the last 80,000 samples of a 480,000-sample segment and so starts at
  // 400,000. All windows are equally silent, the first one wins, and its middle is 400,000 + 160.
  // Two such cuts leave 1,120,000 - 800,320 = 319,680 samples, which fit in one segment.
  EXPECT_EQ(sizesOf(segments), (std::vector<std::size_t>{400160, 400160, 319680}));
  expectConsecutiveViews(segments, silence);
}

TEST(LFM3AudioConfigTests, CutsFallInsideAQuietStretch) {
  // The fixed seed repeats the same noise in each run, so a failure can be reproduced.
  std::mt19937 engine(3);
  std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
  std::vector<float> samples(50 * 16000);
  for (float& sample : samples) sample = noise(engine);
  // 27 s lies inside the first search span of 25 to 30 s. The stretch covers samples 432,000 up to
  // 436,000, long enough to hold many whole 320-sample windows.
  const std::size_t quietStart = 27 * 16000, quietEnd = quietStart + 4000;
  std::fill(samples.begin() + quietStart, samples.begin() + quietEnd, 0.0f);
  const Segments segments = split(samples);
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_GE(segments[0].size(), quietStart);
  EXPECT_LT(segments[0].size(), quietEnd);
  // The first silent window wins, so the cut is its middle.
  EXPECT_EQ(segments[0].size(), quietStart + 160);
}

TEST(LFM3AudioConfigTests, RandomRecordingsMatchTheReferenceAndKeepSegmentBounds) {
  std::mt19937 engine(11);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    // Starting one sample above the single-pass limit guarantees at least one cut in each round.
    const std::size_t count = std::uniform_int_distribution<std::size_t>(640001, 130 * 16000)(engine);
    std::vector<float> samples(count);
    // Levels of 1/256 up to ±8 keep every square and sum exact, so the running sum and the
    // reference's fresh sums agree to the bit; quiet and loud passages make real minima.
    std::uniform_int_distribution<int> level(-2048, 2048);
    for (std::size_t i = 0; i < count; ++i) {
      // Loud passages of half a second alternate with two quiet seconds. Dividing by 64 as
      // integers leaves levels of -32 to 32, at most 0.125 after scaling, against 8 in the loud
      // parts.
      const int scale = (i / 8000) % 5 == 0 ? 1 : 64;
      samples[i] = static_cast<float>(level(engine) / scale) / 256.0f;
    }
    const Segments segments = split(samples);
    expectConsecutiveViews(segments, samples);
    std::vector<std::size_t> cuts;
    std::size_t position = 0;
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
      // The cut is the middle of a 320-sample window lying wholly within the search span, so a
      // segment is at least 400,000 + 160 and at most 480,000 - 160 samples long.
      EXPECT_GE(segments[i].size(), 400160u);
      EXPECT_LE(segments[i].size(), 479840u);
      position += segments[i].size();
      // Segment lengths are summed into offsets from the start of the recording, the form in which
      // the reference reports its cuts.
      cuts.push_back(position);
    }
    // The last segment ends with the recording and not at a cut, so it has no lower bound.
    EXPECT_LE(segments.back().size(), 480000u);
    EXPECT_EQ(cuts, testing::resummedSplitCuts(samples, 480000, 320, 80000));
  }
}

TEST(LFM3AudioConfigDeathTests, SplitRequiresItsBounds) {
  // The threadsafe style runs the dying statement in a freshly started process instead of a plain
  // fork, which matters if other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<float> samples(100000);
  // A search span no longer than the window, one longer than a segment, and infinite seconds.
  EXPECT_DEATH(LFM3AudioConfig::splitLongAudio(samples, 2, 1, 0.02, 16000), "Precondition failed");
  // The samples outlast both the 2 s segment and the 1 s single-pass limit, so an early return for
  // short audio cannot hide the bad search span: 48,000 samples against a segment of 32,000.
  EXPECT_DEATH(LFM3AudioConfig::splitLongAudio(samples, 2, 1, 3, 16000), "Precondition failed");
  EXPECT_DEATH(LFM3AudioConfig::splitLongAudio(samples, INFINITY, 1, 3, 16000), "Precondition failed");
}

TEST(LFM3AudioConfigTests, FreeDiskBytesComeFromTheOverrideOrTheCachesVolume) {
  {
    // Overrides nest by scope: the inner one hides this value, and leaving its block brings this
    // value back.
    const LFM3AudioConfig::FreeDiskBytesOverride outer(std::int64_t{29'999'999'999});
    EXPECT_EQ(LFM3AudioConfig::freeDiskBytes(), 29'999'999'999);
    {
      // Overriding with nullopt means the free space is unknown. It does not switch the override
      // off and fall back to measuring.
      const LFM3AudioConfig::FreeDiskBytesOverride unknown(std::nullopt);
      EXPECT_EQ(LFM3AudioConfig::freeDiskBytes(), std::nullopt);
    }
    EXPECT_EQ(LFM3AudioConfig::freeDiskBytes(), 29'999'999'999);
  }
  platform::testing::TemporaryDirectory directory;
  testing::ScopedEnvironment environment;
  // A caches folder not made yet is measured on the volume that will hold it.
  environment.set("XDG_CACHE_HOME", (directory / "not/made/yet").string());
  const std::optional<std::int64_t> free = LFM3AudioConfig::freeDiskBytes();
  const std::optional<std::int64_t> volume =
      platform::FileManager::volumeAvailableCapacity(directory.path());
  ASSERT_TRUE(free && volume);
  // The two readings are taken at different moments and other processes may write in between, so
  // they may differ by up to 512 MiB.
  EXPECT_NEAR(static_cast<double>(*free), static_cast<double>(*volume), 512.0 * 1024 * 1024);
}

}  // namespace
}  // namespace sonarelle
