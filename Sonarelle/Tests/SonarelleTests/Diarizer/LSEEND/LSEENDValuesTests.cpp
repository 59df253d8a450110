// The LS-EEND value types: the geometry and its JSON, the recurrent state, the chunk queue.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "Diarizer/LS-EEND/LSEENDMetadata.h"
#include "Diarizer/LS-EEND/LSEENDState.h"
#include "Diarizer/LS-EEND/StreamingChunkQueue.h"
#include "Foundation/JSONCoding.h"
#include "Foundation/JSONWriter.h"
#include "LSEENDFixtureModel.h"
#include "ModelRuntime/MLMultiArray.h"
#include "ModelRuntimeTestSupport/ArrayFixtures.h"

namespace sonarelle::testing {
namespace {

// Serves both spellings: the strategy turns chunk_size into chunkSize and leaves names without
// underscores as they are.
LSEENDMetadata decodeText(const std::string& text) {
  return LSEENDMetadata::decode(platform::JSONObjectDecoder::parse(
      text, platform::JSONKeyDecodingStrategy::convertFromSnakeCase));
}

std::vector<double> values(const LSEENDState::Tensor& tensor) { return platform::valuesOf(*tensor); }

bool allZero(const LSEENDState& state) {
  for (const auto* t : {&state.encRetKv, &state.encRetScale, &state.encConvCache, &state.cnnWindow,
                        &state.decRetKv, &state.decRetScale}) {
    for (double v : values(*t)) {
      if (v != 0) return false;
    }
  }
  return true;
}

// Gives each element a value of its own: the tensors start 1000 apart and the largest of the
// fixture has 96 elements, so the ranges cannot overlap. With base 1, decRetKv is the fifth tensor
// and starts at 4001.
void fill(LSEENDState& state, double base) {
  for (auto* t : {&state.encRetKv, &state.encRetScale, &state.encConvCache, &state.cnnWindow,
                  &state.decRetKv, &state.decRetScale}) {
    for (int i = 0; i < (*t)->count(); ++i) (**t)[i] = base + i;
    base += 1000;
  }
}

TEST(LSEENDMetadataTests, DerivedSizes) {
  LSEENDMetadata m = fixtureMetadata();
  // The FFT size is the smallest power of two that holds the window: 512 stays 512, and 513 goes
  // up to 1024.
  for (const auto& [window, fft] : {std::pair{400, 512}, {512, 512}, {513, 1024}, {1, 1}}) {
    m.winLength = window;
    EXPECT_EQ(m.nFFT(), fft) << window;
  }
  m.chunkSize = 10;
  m.subsampling = 10;
  m.contextSize = 7;
  // (10 - 1) * 10 + 2 * 7 + 1 = 105, against (10 - 1) * 4 + 2 * 7 + 1 = 51 for the unchanged
  // fixture.
  EXPECT_EQ(m.melFrames(), 105);
  EXPECT_EQ(fixtureMetadata().melFrames(), 51);
  EXPECT_EQ(fixtureMetadata().headDim(), 4);
}

TEST(LSEENDMetadataTests, SnakeAndCamelNamesDecodeAlikeAndEveryMemberIsRequired) {
  const LSEENDMetadata m = fixtureMetadata(25);
  const std::string snake = snakeCaseConfig(m);
  platform::JSONWriter writer;
  m.encode(writer);
  EXPECT_EQ(decodeText(snake), m);
  EXPECT_EQ(decodeText(writer.text()), m);
  EXPECT_EQ(decodeText(writer.text()).frameDurationSeconds, 0.1f);

  // A missing member and a member of the wrong type fail with the reader's error.
  std::string missing = snake;
  // The edit depends on the exact text of snakeCaseConfig: 23 is the length of the searched member
  // with its leading comma, and as the last member it can go without breaking the JSON. If the
  // text changes so that the search finds nothing, replace throws std::out_of_range.
  missing.replace(missing.find(", \"conv_kernel_size\": 3"), 23, "");
  try {
    decodeText(missing);
    ADD_FAILURE() << "decoded without conv_kernel_size";
  } catch (const platform::DecodingError& error) {
    EXPECT_EQ(error.kind(), platform::DecodingError::Kind::keyNotFound);
  }
  std::string mistyped = snake;
  // Same length rule as above: 12 characters cover the name and its number, and the quotes around
  // 23 turn it into a string.
  mistyped.replace(mistyped.find("\"n_mels\": 23"), 12, "\"n_mels\": \"23\"");
  EXPECT_THROW(decodeText(mistyped), platform::DecodingError);
}

TEST(LSEENDMetadataTests, EncodesTheCamelCaseNamesInDeclarationOrder) {
  platform::JSONWriter writer;
  fixtureMetadata().encode(writer);
  EXPECT_EQ(writer.text(),
            "{\"chunkSize\":10,\"frameDurationSeconds\":0.1,\"maxSpeakers\":2,\"sampleRate\":8000,"
            "\"maxNspks\":3,\"hopLength\":200,\"winLength\":400,\"nMels\":23,\"contextSize\":7,"
            "\"subsampling\":4,\"convDelay\":3,\"nUnits\":8,\"nHeads\":2,\"encNLayers\":1,"
            "\"decNLayers\":1,\"convKernelSize\":3}");
}

// Each row changes the valid fixture and names the field that must be reported, or nothing when
// the change is allowed. Lambdas without captures convert to the plain function pointer in Row.
TEST(LSEENDMetadataTests, InvalidFieldNamesTheFirstUnusableValue) {
  struct Row {
    const char* label;
    void (*change)(LSEENDMetadata&);
    std::optional<std::string> expected;
  };
  // Some limits come from several fields together. A contextSize of 1 leaves 36 + 3 = 39 mel
  // frames for a core of 40, while the negative right context passes because 105 frames still hold
  // its core of 100. A chunkSize of 2^30 gives more mel frames than an int can hold. For the
  // caches, 2^26 floats pass and 2^27 fail: 2^21 speakers times 2 * 4 * 4 is 2^26, and twice as
  // many speakers is refused.
  const Row rows[] = {
      {"the fixture", [](LSEENDMetadata&) {}, std::nullopt},
      {"a negative right context", [](LSEENDMetadata& m) { m.subsampling = 10; m.chunkSize = 10; },
       std::nullopt},
      {"no convolution delay", [](LSEENDMetadata& m) { m.convDelay = 0; }, std::nullopt},
      {"no chunk", [](LSEENDMetadata& m) { m.chunkSize = 0; }, "chunkSize = 0"},
      {"no heads", [](LSEENDMetadata& m) { m.nHeads = 0; }, "nHeads = 0"},
      {"no kernel", [](LSEENDMetadata& m) { m.convKernelSize = -1; }, "convKernelSize = -1"},
      {"no rate", [](LSEENDMetadata& m) { m.sampleRate = 0; }, "sampleRate = 0"},
      {"a huge width", [](LSEENDMetadata& m) { m.nUnits = 1LL << 40; },
       "nUnits = 1099511627776"},
      {"a negative context", [](LSEENDMetadata& m) { m.contextSize = -1; }, "contextSize = -1"},
      {"a negative delay", [](LSEENDMetadata& m) { m.convDelay = -2; }, "convDelay = -2"},
      {"no frame duration", [](LSEENDMetadata& m) { m.frameDurationSeconds = 0; },
       "frameDurationSeconds = 0.0"},
      {"an infinite frame duration",
       [](LSEENDMetadata& m) { m.frameDurationSeconds = std::numeric_limits<float>::infinity(); },
       "frameDurationSeconds = inf"},
      {"a hop above the FFT", [](LSEENDMetadata& m) { m.hopLength = 513; }, "hopLength = 513"},
      {"a window shorter than its core", [](LSEENDMetadata& m) { m.contextSize = 1; },
       "contextSize = 1"},
      {"a step no int counts", [](LSEENDMetadata& m) { m.chunkSize = 1LL << 30; },
       "melFrames = 4294967307"},
      // Caches of 2^31 floats (8 GiB) count as ints but must not be allocated.
      {"an 8 GiB encoder cache", [](LSEENDMetadata& m) { m.encNLayers = 1LL << 26; },
       "encRetKv = 2147483648"},
      {"a huge convolution cache", [](LSEENDMetadata& m) { m.convKernelSize = 1LL << 24; },
       "encConvCache = 134217728"},
      {"a huge decoder cache", [](LSEENDMetadata& m) { m.maxNspks = 1LL << 22; },
       "decRetKv = 134217728"},
      {"a decoder cache at the bound", [](LSEENDMetadata& m) { m.maxNspks = 1LL << 21; },
       std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    LSEENDMetadata m = fixtureMetadata();
    row.change(m);
    EXPECT_EQ(m.invalidField(), row.expected);
  }
}

// The head size is 8 / 2 = 4, and the convolution window spans twice the delay, 2 * 3 = 6. The
// decoder cache has maxNspks = 3 entries, one more than the two speakers that are output.
TEST(LSEENDStateTests, TensorsHaveTheCacheShapesAndStartAtZero) {
  const LSEENDState state(fixtureMetadata());
  EXPECT_EQ(state.encRetKv->shape(), (std::vector<int>{1, 1, 2, 4, 4}));
  EXPECT_EQ(state.encRetScale->shape(), (std::vector<int>{1, 1}));
  EXPECT_EQ(state.encConvCache->shape(), (std::vector<int>{1, 1, 3, 8}));
  EXPECT_EQ(state.cnnWindow->shape(), (std::vector<int>{1, 8, 6}));
  EXPECT_EQ(state.decRetKv->shape(), (std::vector<int>{1, 3, 2, 4, 4}));
  EXPECT_EQ(state.decRetScale->shape(), (std::vector<int>{1, 1}));
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(state.cnnWindow->dataPointer()) % 64, 0u);
  EXPECT_TRUE(allZero(state));
}

// Filling with distinct values first makes both halves meaningful: the reset has something to
// clear, and the copy has something to lose if it shared memory with the original.
TEST(LSEENDStateTests, ResetZeroesInPlaceAndCopiesStandApart) {
  LSEENDState state(fixtureMetadata());
  fill(state, 1);
  const LSEENDState::Tensor kvBefore = state.decRetKv;
  const LSEENDState copy = state.copy();
  EXPECT_NE(copy.decRetKv, state.decRetKv);
  state.reset();
  // Pointer equality matters here because tensors already bound to a model input or output must
  // see the reset.
  EXPECT_EQ(state.decRetKv, kvBefore);
  EXPECT_TRUE(allZero(state));
  // The copy keeps what fill wrote: 4001 + 5 in decRetKv and 1 + 31 in the last element of
  // encRetKv.
  EXPECT_EQ(values(copy.decRetKv)[5], 4006);
  EXPECT_EQ(values(copy.encRetKv)[31], 32);

  // copy(to:) writes into the other state's own tensors.
  LSEENDState target(fixtureMetadata());
  const LSEENDState::Tensor targetScale = target.encRetScale;
  const void* targetMemory = target.encRetScale->dataPointer();
  copy.copy(target);
  EXPECT_EQ(target.encRetScale, targetScale);
  EXPECT_EQ(target.encRetScale->dataPointer(), targetMemory);
  for (const auto& [from, to] : {std::pair{&copy.encRetKv, &target.encRetKv},
                                 {&copy.cnnWindow, &target.cnnWindow},
                                 {&copy.decRetScale, &target.decRetScale}}) {
    EXPECT_EQ(values(*from), values(*to));
  }
}

// Copies the view out, since a span owns nothing and a later append may move or overwrite what it
// points to. A missing view becomes an empty vector, so a failed pop shows up as a mismatch.
std::vector<float> window(const std::optional<std::span<const float>>& view) {
  return view ? std::vector<float>(view->begin(), view->end()) : std::vector<float>{};
}

TEST(StreamingChunkQueueTests, HandsOutOverlappingWindowsFromTheLeftContext) {
  // Chunks of 4 frames, 2 of left context, 1 of right, one float per frame. The queue starts with
  // the left context already filled with zeros, hence 2 unread floats before any append.
  StreamingChunkQueue queue(4, 2, 1, 1);
  EXPECT_EQ(queue.unreadFloats(), 2u);
  EXPECT_EQ(queue.paddedChunkFloats(), 7u);
  queue.append(std::vector<float>{1, 2, 3, 4});
  // 2 + 4 = 6 floats are one short of the padded 7: the right context has to arrive before a chunk
  // is handed out.
  EXPECT_FALSE(queue.popNextChunk());
  queue.append(std::vector<float>{5});
  EXPECT_EQ(window(queue.popNextChunk()), (std::vector<float>{0, 0, 1, 2, 3, 4, 5}));
  // A pop moves the head by the chunk alone, 4 of the 7 floats, so the 3 context floats are seen
  // again in the next window.
  EXPECT_EQ(queue.head(), 4u);
  EXPECT_EQ(queue.unreadFloats(), 3u);
  EXPECT_EQ(queue.readyChunks(), 0);
  queue.append(std::vector<float>(8, 9));
  EXPECT_EQ(queue.unreadFloats(), 11u);
  // The context is counted once for all chunks: (11 - 3) / 4 = 2.
  EXPECT_EQ(queue.readyChunks(), 2);
}

TEST(StreamingChunkQueueTests, PopAllChunksLeavesExactlyTheContext) {
  StreamingChunkQueue queue(4, 2, 1, 2);  // frames of two floats
  std::vector<float> frames;
  for (int i = 0; i < 2 * 13; ++i) frames.push_back(static_cast<float>(i + 1));
  queue.append(frames);  // 2 + 13 frames: three chunks and the context
  EXPECT_EQ(queue.readyChunks(), 3);
  // The three chunks come as one run that shares a single context: 3 * 4 + 3 = 15 frames, or 30
  // floats.
  const std::vector<float> all = window(queue.popAllChunks());
  EXPECT_EQ(all.size(), 2u * (3 * 4 + 3));
  EXPECT_EQ(queue.unreadFloats(), queue.contextFloats());
  EXPECT_FALSE(queue.popAllChunks());
  // The next window starts where the three chunks ended.
  queue.append(std::vector<float>(8, -1));
  const std::vector<float> next = window(queue.popNextChunk());
  // Six floats are the three context frames kept back, so the end of one run and the start of the
  // next must match exactly.
  EXPECT_EQ(std::vector<float>(next.begin(), next.begin() + 6),
            std::vector<float>(all.end() - 6, all.end()));
}

TEST(StreamingChunkQueueTests, ConsumedFloatsGoOnlyWhenStorageRunsOutAndResetKeepsIt) {
  StreamingChunkQueue queue(4, 2, 1, 1);
  const std::size_t capacity = queue.capacity();
  // From the second round on, each append completes one chunk and 6 floats stay unread, so
  // constant capacity means that consumed floats give way to new ones.
  for (int round = 0; round < 200; ++round) {
    queue.append(std::vector<float>(4, static_cast<float>(round)));
    while (queue.popNextChunk()) {
    }
  }
  EXPECT_EQ(queue.capacity(), capacity);
  EXPECT_LT(queue.head(), capacity);
  queue.reset();
  EXPECT_EQ(queue.capacity(), capacity);
  EXPECT_EQ(queue.head(), 0u);
  // Reset restores the zero left context, so a fresh queue is not empty even though it cannot
  // yield a chunk.
  EXPECT_EQ(queue.unreadFloats(), 2u);
  EXPECT_FALSE(queue.isEmpty());
}

}  // namespace
}  // namespace sonarelle::testing
