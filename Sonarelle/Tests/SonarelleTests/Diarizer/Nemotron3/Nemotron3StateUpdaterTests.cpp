/*
 * Drives the state updater with made-up model outputs and checks what it leaves in the streaming
 * state and returns for the chunk. Each embedding row is filled with a number that names its
 * origin (cache 1 + r, FIFO 500 + r, chunk 1000 + j), so a moved row can be traced by reading one
 * value. The helpers build a prepared state and a matching set of outputs, and the tests pass both
 * to a single update call. They cover the frame counts, the move from FIFO to cache, compression
 * of a full cache, and refusal of bad input with the state unchanged.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Diarizer/Nemotron3/Nemotron3Error.h"
#include "Diarizer/Nemotron3/Nemotron3StateUpdater.h"
#include "Nemotron3Fixtures.h"

namespace sonarelle {
namespace {

constexpr int S = Nemotron3Config::numSpeakers;
constexpr int D = Nemotron3Config::preEncoderDims;
constexpr int U = Nemotron3Config::upsampleFactor;

using Probability = std::function<float(int row, int speaker)>;

// Model outputs for one chunk: chunk embedding row j holds 1000 + j everywhere; packed row r has
// probabilities p(r, s), and its 10 ms copy u adds u / 1024.
struct ChunkOutputs {
  // Row-major, chunkEncFrames × D values: only the chunk's own frames, not the cache or FIFO rows.
  std::vector<float> embeddings;
  // packedFrames × S values, covering cache, FIFO and chunk rows together, so a chunk frame's row
  // depends on how many cache and FIFO rows are in use.
  std::vector<float> predictions;
  // packedFrames × U × S values; copy u of packed row r starts at (r × U + u) × S.
  std::vector<float> highRes;
};

ChunkOutputs outputs(const Nemotron3Config& config, const Probability& p) {
  ChunkOutputs o;
  for (int j = 0; j < config.chunkEncFrames(); ++j) o.embeddings.insert(o.embeddings.end(), D, 1000.0f + j);
  for (int r = 0; r < config.packedFrames(); ++r) {
    for (int s = 0; s < S; ++s) o.predictions.push_back(p(r, s));
    for (int u = 0; u < U; ++u) {
      // The step 1/1024 is exact in binary floating point, and it gives each of the eight copies
      // its own value, so a result built from the wrong copy fails the comparison.
      for (int s = 0; s < S; ++s) o.highRes.push_back(p(r, s) + static_cast<float>(u) / 1024);
    }
  }
  return o;
}

// A state with m cache rows holding 1 + r and f FIFO rows holding 500 + r; the stored
// probabilities are 0.77, which the update must never read before a compression.
Nemotron3StreamingState stateWith(const Nemotron3Config& config, int m, int f) {
  // m and f must fit the capacities in config, because the fills below write m × D and f × D
  // values unchecked. Rows past them keep what the constructor put there.
  Nemotron3StreamingState state(config);
  for (int r = 0; r < m; ++r) std::fill_n(state.spkcache.begin() + r * D, D, 1.0f + r);
  for (int r = 0; r < f; ++r) std::fill_n(state.fifo.begin() + r * D, D, 500.0f + r);
  // The whole buffer is filled, not just the m used rows. A 0.77 that turns up later therefore
  // shows that a stored probability was kept rather than replaced by the model's.
  std::fill(state.spkcachePreds.begin(), state.spkcachePreds.end(), 0.77f);
  std::fill(state.fifoPreds.begin(), state.fifoPreds.end(), 0.77f);
  state.spkcacheLength = m;
  state.fifoLength = f;
  return state;
}

// The first of the row's D values is enough to identify it, since the helpers fill each row with
// one number and the silence embedding starts at −1.
float rowValue(const std::vector<float>& values, int row) { return values[static_cast<std::size_t>(row) * D]; }

// Speaker s of packed row r: a value that tells rows and speakers apart.
float marker(int r, int s) { return 0.01f * static_cast<float>(r % 50) + 0.001f * static_cast<float>(s); }

// The silence embedding is the fixture's, so the tests can recognise silence slots by comparing
// with the same vector.
Nemotron3StateUpdater updater(const Nemotron3Config& config) {
  return Nemotron3StateUpdater(config, testing::nemotron3FixtureSilenceEmbedding());
}

// Valid frames are chunkEncLength − lc, at least 0 and at most chunkEncFrames − lc − rc. With f
// FIFO rows before them, nothing moves while the total fits the FIFO. Otherwise the larger of the
// excess and the update period (3 in the fixture) is popped: f = 1 plus 4 valid frames makes 5,
// one too many, yet 3 go to the cache and 2 stay.
TEST(Nemotron3StateUpdaterTests, ValidFramesPopsAndCacheGrowth) {
  const Nemotron3Config fixture = testing::nemotron3FixtureConfig();  // chunk 4, rc 2, FIFO 4, cache 24
  const Nemotron3Config offline = Nemotron3Config::offline();
  Nemotron3Config withLeft = fixture;
  // With a left context of 2, a chunk length of 2 leaves no frame after the context, so the valid
  // count is 0 although the chunk isn't empty.
  withLeft.chunkLeftContext = 2;
  struct Row {
    std::string name;
    Nemotron3Config config;
    // Inputs: cache rows, FIFO rows, encoder frames that hold real audio, and the context on
    // either side.
    int m, f, chunkEncLength, lc, rc;
    // Expected results: frames returned, then the FIFO and cache rows in use after the update.
    int valid, fifoLength, cacheLength;
    bool compressed;
  };
  const Row rows[] = {
      {"no valid frame: the whole FIFO moves", fixture, 0, 2, 0, 0, 0, 0, 0, 2, false},
      {"no valid frame into a full cache compresses", fixture, 23, 3, 0, 0, 0, 0, 0, 24, true},
      {"real frames only in the left context", withLeft, 0, 3, 2, 2, 2, 0, 0, 3, false},
      {"FIFO does not overflow: cache untouched", fixture, 5, 0, 6, 0, 2, 4, 4, 5, false},
      {"overflow pops at least the update period", fixture, 0, 1, 6, 0, 2, 4, 2, 3, false},
      {"overflow pops what exceeds the FIFO", fixture, 0, 4, 6, 0, 2, 4, 4, 4, false},
      {"last chunk: real frames only", fixture, 0, 0, 3, 0, 0, 3, 3, 0, false},
      {"last chunk's frames beyond the core", fixture, 0, 0, 6, 0, 0, 6, 3, 3, false},
      {"offline first chunk", offline, 0, 0, 380, 0, 40, 340, 40, 264, true},
      {"offline chunk with 30 right-context frames", offline, 0, 0, 370, 0, 30, 350, 40, 264, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Nemotron3StreamingState state = stateWith(row.config, row.m, row.f);
    const ChunkOutputs o = outputs(row.config, marker);
    const Nemotron3ChunkResult result = updater(row.config).update(
        state, o.embeddings, row.chunkEncLength, o.predictions, o.highRes, row.lc, row.rc);
    // A fatal assertion, because the loop below indexes the probabilities with this count.
    ASSERT_EQ(result.frameCount, U * row.valid);
    EXPECT_EQ(result.numSpeakers, S);
    ASSERT_EQ(result.probabilities.size(), static_cast<std::size_t>(U * row.valid * S));
    // Packed rows follow the lengths in use, not the capacities: m cache rows, f FIFO rows, then
    // the chunk. The first frame to be returned comes after the left context.
    const int first = row.m + row.f + row.lc;
    for (int i = 0; i < U * row.valid; ++i) {
      // Each packed row yields U consecutive 10 ms frames, so i / U picks the row and i % U the
      // copy: frame 19 is copy 3 of the third valid row.
      const int r = first + i / U;
      ASSERT_FLOAT_EQ(result.probabilities[static_cast<std::size_t>(i) * S + 3],
                      marker(r, 3) + static_cast<float>(i % U) / 1024)
          << "frame " << i;
    }
    EXPECT_EQ(state.fifoLength, row.fifoLength);
    EXPECT_EQ(state.spkcacheLength, row.compressed ? row.config.spkcacheLen : row.cacheLength);
    EXPECT_EQ(state.spkcacheCompressed, row.compressed);
    EXPECT_EQ(state.fifo.size(), static_cast<std::size_t>(row.config.fifoLen) * D);
    // The FIFO holds the newest valid frames, oldest first, then zeros.
    const int t = row.f + row.valid;
    for (int k = 0; k < row.config.fifoLen; ++k) {
      const int joined = t - row.fifoLength + k;
      const float expected = k >= row.fifoLength ? 0.0f
                             : joined < row.f   ? 500.0f + joined
                                                : 1000.0f + row.lc + joined - row.f;
      ASSERT_EQ(rowValue(state.fifo, k), expected) << "FIFO row " << k;
      // Even rows that were already in the FIFO must carry the model's new probabilities, read at
      // packed row m + joined, and not the 0.77 stored before.
      const float probability = k >= row.fifoLength ? 0.0f
                                : joined < row.f   ? marker(row.m + joined, 1)
                                                   : marker(first + joined - row.f, 1);
      ASSERT_FLOAT_EQ(state.fifoPreds[static_cast<std::size_t>(k) * S + 1], probability);
    }
  }
}

TEST(Nemotron3StateUpdaterTests, CacheWithRoomTakesThePoppedFramesInOrder) {
  const Nemotron3Config config = testing::nemotron3FixtureConfig();
  // Five cache rows and four FIFO rows leave the cache far below its 24 slots, so the popped rows
  // are appended without compression.
  Nemotron3StreamingState state = stateWith(config, 5, 4);
  const ChunkOutputs o = outputs(config, marker);
  updater(config).update(state, o.embeddings, 6, o.predictions, o.highRes, 0, 2);
  // T = 8, P = 4: the old FIFO moves to rows 5 … 8 with the model's probabilities for it.
  ASSERT_EQ(state.spkcacheLength, 9);
  for (int r = 0; r < 5; ++r) EXPECT_EQ(rowValue(state.spkcache, r), 1.0f + r);
  // The first popped row lands at index m = 5. That is also its packed row, so marker can be
  // called with the cache index itself.
  for (int r = 5; r < 9; ++r) {
    EXPECT_EQ(rowValue(state.spkcache, r), 500.0f + (r - 5));
    EXPECT_FLOAT_EQ(state.spkcachePreds[static_cast<std::size_t>(r) * S + 2], marker(r, 2));
  }
  EXPECT_EQ(rowValue(state.spkcache, 9), 0.0f);
  EXPECT_FLOAT_EQ(state.spkcachePreds[0], 0.77f);  // rows below m keep what they held
}

// Compressions of the fixture cache (24 slots, one silence slot per speaker): every case moves
// two FIFO rows into a full cache, so 26 candidate rows compete. The layout lists each slot's
// source row, -1 for a slot holding the silence embedding.
TEST(Nemotron3StateUpdaterTests, CompressionKeepsEachSpeakersBestFramesSpeakerMajor) {
  const Nemotron3Config config = testing::nemotron3FixtureConfig();
  const auto silent = [](int, int) { return 0.0f; };
  struct Row {
    std::string name;
    // Gives the model's probability by packed row; rows 0 to 23 are the cache and 24 and 25 the
    // FIFO.
    Probability p;
    bool storedSilence;  // a compressed cache whose stored probabilities say silence
    std::vector<int> layout;
  };
  std::vector<int> allSilence(24, -1);
  // Speaker 0 is equally loud in all 26 rows, but only 16 can stay. The newly arrived rows 24 and
  // 25 are boosted and displace 14 and 15; the earliest 14 rows fill the rest.
  std::vector<int> ties{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 24, 25};
  // The last eight slots hold silence: speaker 0's own, then one for each of the seven speakers
  // without frames.
  ties.resize(24, -1);
  const Row rows[] = {
      {"silence everywhere leaves only silence slots", silent, false, allSilence},
      {"equal scores: boosts, then earlier frames win", [](int r, int s) { return s == 0 && r < 26 ? 0.9f : 0.0f; },
       false, ties},
      {"overlap frames stay while a speaker has too few positive ones",
       [](int r, int s) { return r < 2 && s < 2 ? 0.6f : 0.0f; }, false,
       {0, 1, -1, 0, 1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
      {"overlap frames go once a speaker has enough positive ones",
       [](int r, int s) { return (r < 2 && s < 2) || (r == 2 && s == 0) ? 0.6f : 0.0f; }, false,
       {2, -1, 0, 1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
      {"a compressed cache scores with its stored probabilities",
       [](int r, int s) { return s == 3 ? (r < 24 ? 0.9f : 0.0f) : 0.0f; }, true, allSilence},
  };
  // In the two overlap cases, rows 0 and 1 are shared by speakers 0 and 1. Alone, they are kept
  // once for each. When speaker 0 also has row 2 to itself, that single row replaces its shared
  // ones, while speaker 1, having nothing better, still keeps 0 and 1.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Nemotron3StreamingState state = stateWith(config, 24, 2);
    // The model claims speaker 3 at 0.9 in the cache rows while the stored values say 0. A layout
    // of silence alone proves that the stored values decided the scores.
    if (row.storedSilence) {
      state.spkcacheCompressed = true;
      std::fill(state.spkcachePreds.begin(), state.spkcachePreds.end(), 0.0f);
    }
    const ChunkOutputs o = outputs(config, row.p);
    const Nemotron3ChunkResult result =
        updater(config).update(state, o.embeddings, 0, o.predictions, o.highRes, 0, 0);
    EXPECT_EQ(result.frameCount, 0);
    EXPECT_EQ(state.spkcacheLength, 24);
    EXPECT_TRUE(state.spkcacheCompressed);
    EXPECT_EQ(state.fifoLength, 0);
    const std::vector<float> silence = testing::nemotron3FixtureSilenceEmbedding();
    for (int slot = 0; slot < 24; ++slot) {
      SCOPED_TRACE("slot " + std::to_string(slot));
      const int source = row.layout[static_cast<std::size_t>(slot)];
      const auto cacheRow = state.spkcache.begin() + slot * D;
      const auto predRow = state.spkcachePreds.begin() + slot * S;
      if (source < 0) {
        EXPECT_TRUE(std::equal(silence.begin(), silence.end(), cacheRow));
        // A silence slot must also have zero probabilities, since a later compression scores a
        // compressed cache from these stored values.
        EXPECT_TRUE(std::all_of(predRow, predRow + S, [](float v) { return v == 0.0f; }));
        continue;
      }
      // Rows 0 … 23 were the cache (1 + r), rows 24 and 25 the FIFO (500 + r − 24).
      EXPECT_EQ(*cacheRow, source < 24 ? 1.0f + source : 500.0f + (source - 24));
      // The probabilities must come from the same source row as the embedding, for all speakers
      // and not only the one whose slot it is.
      for (int s = 0; s < S; ++s) EXPECT_FLOAT_EQ(predRow[s], row.p(source, s));
    }
  }
}

// The state starts empty and 340 valid frames arrive. 40 stay in the FIFO and 300 move, more than
// the 264 slots, so the first update already compresses. With eight silence slots, 256 of the 300
// frames survive.
TEST(Nemotron3StateUpdaterTests, OfflineFirstChunkCompressesAtOnce) {
  const Nemotron3Config config = Nemotron3Config::offline();
  Nemotron3StreamingState state(config);
  // Speaker r mod 8 speaks in chunk frame r: each speaker has 37 or 38 of the 300 frames that
  // move to the cache.
  const ChunkOutputs o = outputs(config, [](int r, int s) { return r % S == s ? 0.95f : 0.02f; });
  updater(config).update(state, o.embeddings, 380, o.predictions, o.highRes, 0, 40);
  ASSERT_TRUE(state.spkcacheCompressed);
  ASSERT_EQ(state.spkcacheLength, 264);
  // Speaker-major: each speaker's frames in time order, then its silence slot; at least the
  // 24 strongly boosted frames each, and no slot left empty.
  const float silence = testing::nemotron3FixtureSilenceEmbedding()[0];
  int slot = 0;
  for (int s = 0; s < S; ++s) {
    SCOPED_TRACE("speaker " + std::to_string(s));
    int kept = 0;
    float previous = 0;
    // Runs to the speaker's silence slot, recognised by its first value, −1. An empty slot would
    // read 0 and fail the first assertion, which ends the test.
    for (; rowValue(state.spkcache, slot) != silence; ++slot, ++kept) {
      const float value = rowValue(state.spkcache, slot);
      ASSERT_GE(value, 1000.0f);
      ASSERT_LT(value, 1300.0f);
      // The row value gives back the chunk frame and so its speaker: 1013 is frame 13, and 13 % 8
      // = 5.
      EXPECT_EQ((static_cast<int>(value) - 1000) % S, s);
      // Strictly rising values prove both time order and that no frame is kept twice for one
      // speaker.
      EXPECT_GT(value, previous);
      EXPECT_FLOAT_EQ(state.spkcachePreds[static_cast<std::size_t>(slot) * S + s], 0.95f);
      previous = value;
    }
    EXPECT_GE(kept, 24);
    ++slot;  // the silence slot
  }
  EXPECT_EQ(slot, 264);
  EXPECT_EQ(rowValue(state.fifo, 0), 1300.0f);  // the last 40 chunk frames stay in the FIFO
  EXPECT_EQ(rowValue(state.fifo, 39), 1339.0f);
}

// Each row spoils one input and leaves the others valid. With m = 20, f = 1 and 4 valid frames,
// the update reads 25 packed rows: 25 × 8 = 200 probabilities, 200 × 8 = 1600 at 10 ms, and 4 ×
// 512 = 2048 embedding values.
TEST(Nemotron3StateUpdaterTests, RefusesShortInputsBeforeChangingTheState) {
  const Nemotron3Config config = testing::nemotron3FixtureConfig();
  const ChunkOutputs o = outputs(config, marker);
  // The spans only view the vectors in o, which must outlive the table; first(n) shortens an input
  // without copying it.
  const std::span<const float> embeddings(o.embeddings);
  const std::span<const float> predictions(o.predictions);
  const std::span<const float> highRes(o.highRes);
  struct Row {
    std::string name;
    std::function<void(Nemotron3StreamingState&)> change;
    std::span<const float> embeddings, predictions, highRes;
    int lc;
    std::string detail;
    // Last, with a default, so that only the silence case has to supply its own vector.
    std::vector<float> silence = testing::nemotron3FixtureSilenceEmbedding();
  };
  const auto none = [](Nemotron3StreamingState&) {};
  const Row rows[] = {
      {"cache length", [](auto& s) { s.spkcacheLength = 25; }, embeddings, predictions, highRes, 0,
       "spkcacheLength is 25, limit 24"},
      {"FIFO length", [](auto& s) { s.fifoLength = -1; }, embeddings, predictions, highRes, 0,
       "fifoLength is -1, limit 4"},
      {"short FIFO", [](auto& s) { s.fifo.resize(10); }, embeddings, predictions, highRes, 0,
       "fifo holds 10 values, expected 2048"},
      {"left context", none, embeddings, predictions, highRes, -1, "lc is -1, limit 6"},
      {"predictions", none, embeddings, predictions.first(100), highRes, 0,
       "predictions holds 100 values, expected at least 200"},
      {"10 ms predictions", none, embeddings, predictions, highRes.first(1599), 0,
       "highResPredictions holds 1599 values, expected at least 1600"},
      {"embeddings", none, embeddings.first(512), predictions, highRes, 0,
       "chunkEmbeddings holds 512 values, expected at least 2048"},
      {"silence embedding", none, embeddings, predictions, highRes, 0,
       "silenceEmbedding holds 511 values, expected at least 512",
       std::vector<float>(511, 0.0f)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Nemotron3StreamingState state = stateWith(config, 20, 1);
    row.change(state);
    // Copied after the row's change, so the final comparison looks for writes made by the update
    // and not for the deliberate damage.
    const Nemotron3StreamingState before = state;
    try {
      // Construction is inside the try as well, so the silence embedding case passes whether the
      // constructor or update raises the error.
      Nemotron3StateUpdater(config, row.silence)
          .update(state, row.embeddings, 6, row.predictions, row.highRes, row.lc, 2);
      ADD_FAILURE() << "no error";
    } catch (const Nemotron3Error& error) {
      EXPECT_EQ(error.kind(), Nemotron3Error::Kind::invalidState);
      EXPECT_EQ(error.detail(), row.detail);
    }
    EXPECT_EQ(state, before);
  }
}

}  // namespace
}  // namespace sonarelle
