/*
 * Checks greedy and beam search decoding of frame scores into text, with and without a language
 * model. Helpers build peaked or random frames and a small vocabulary whose pieces start words or
 * continue them. Fixed cases settle blanks, repeats, word markers and degenerate input, and random
 * ones compare the beam search with a literal version of the algorithm. The array forms are held
 * against the nested vectors they were filled from, and one model is shared between threads.
 */
#include "ASR/Parakeet/SlidingWindow/CTC/CtcDecoding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "ASR/Parakeet/SlidingWindow/CTC/ARPALanguageModel.h"
#include "LiteralCtcBeamSearch.h"
#include "ModelRuntime/MLMultiArray.h"
#include "ModelRuntimeTestSupport/ArrayFixtures.h"
#include "Numerics/Float16.h"

namespace sonarelle {
namespace {

using Frames = std::vector<std::vector<float>>;
using Vocabulary = std::unordered_map<int, std::string>;
using platform::MLMultiArrayDataType;

constexpr float kMinusInfinity = -std::numeric_limits<float>::infinity();

// Frames of `width` scores in which `best[t]` scores -0.1 and every other id -5; -1 gives an
// empty frame.
Frames peakedFrames(int width, const std::vector<int>& best) {
  Frames frames;
  for (const int id : best) {
    if (id < 0) {
      // The empty frame is kept as a frame of its own, so the positions of the later frames do not
      // change.
      frames.emplace_back();
      continue;
    }
    std::vector<float> frame(static_cast<std::size_t>(width), -5.0f);
    frame[static_cast<std::size_t>(id)] = -0.1f;
    frames.push_back(frame);
  }
  return frames;
}

// Peaked random log-probabilities: each frame puts most of its mass on one id, often the blank.
Frames randomFrames(std::mt19937& generator, int count, int width, int blankId) {
  std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
  std::uniform_int_distribution<int> pick(0, width - 1);
  Frames frames;
  for (int t = 0; t < count; ++t) {
    std::vector<float> weights(static_cast<std::size_t>(width));
    for (float& weight : weights) weight = uniform(generator);
    // Half the draws go to the blank outright, and the other half may still pick it. The chosen
    // weight gains 2 to 8 while each starts below 1, so the peak stands out but its rivals stay
    // possible.
    const int hot = uniform(generator) < 0.5f ? blankId : pick(generator);
    weights[static_cast<std::size_t>(hot)] += 2.0f + 6.0f * uniform(generator);
    float sum = 0;
    for (const float weight : weights) sum += weight;
    std::vector<float> frame;
    // Dividing by the sum turns the weights into probabilities before the logarithm.
    for (const float weight : weights) frame.push_back(std::log(weight / sum));
    frames.push_back(frame);
  }
  return frames;
}

// "w<id>"; appended rather than concatenated, which g++ 12 misreports (-Wrestrict).
std::string word(int id) {
  std::string text = "w";
  text += std::to_string(id);
  return text;
}

// Ids divisible by 3 start words.
Vocabulary syntheticVocabulary(int width) {
  Vocabulary vocabulary;
  for (int id = 0; id < width; ++id) {
    // Id 0 gives the marker and "w0", ids 1 and 2 give "p1" and "p2", id 3 the marker and "w3".
    // Ids 0 and 1 in sequence thus spell the single word "w0p1".
    std::string piece = id % 3 == 0 ? "\u2581w" : "p";
    piece += std::to_string(id);
    vocabulary[id] = piece;
  }
  return vocabulary;
}

// A model over the synthetic vocabulary's words, with a few bigrams.
ARPALanguageModel syntheticModel(std::mt19937& generator, int width) {
  std::uniform_real_distribution<float> logProb(-6.0f, -0.5f);
  ARPALanguageModel model;
  // Only bare word starts such as "w0" and "w3" get a unigram. A word continued by a "p" piece is
  // unknown to the model, so both kinds of lookup occur.
  for (int id = 0; id < width; id += 3) {
    model.unigrams[word(id)] = {logProb(generator), logProb(generator) / 4};
  }
  // With a width of 10 this stores w0 to w3 and w6 to w9; other pairs have to back off.
  for (int id = 0; id + 3 < width; id += 6) model.bigrams[word(id)][word(id + 3)] = {-0.2f, 0};
  return model;
}

TEST(CtcDecodingTests, GreedyCollapsesRepeatsAndDropsBlanks) {
  const Vocabulary vocabulary = {{3, "b"}, {5, "a"}};
  constexpr int blank = 0;
  // In 5, 5, blank, 5 the second 5 repeats the first and is dropped, while the blank makes the
  // last one count again. An empty frame, unlike a blank, does not break a repeat.
  const struct {
    const char* name;
    std::vector<int> best;  // -1: an empty frame
    std::string text;
  } cases[] = {
      {"a blank separates repeats", {5, 5, blank, 5}, "aa"},
      {"repeats collapse", {5, 5, 5}, "a"},
      {"an empty frame keeps the repeat", {5, -1, 5}, "a"},
      {"blanks only", {blank, blank}, ""},
      {"no frames", {}, ""},
      {"change of id", {5, 3, 3, 5}, "aba"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ctcGreedyDecode(peakedFrames(6, c.best), vocabulary, blank), c.text);
  }
  // Equal maxima pick the lower id.
  EXPECT_EQ(ctcGreedyDecode(Frames{{-9, -9, -9, -1, -9, -1}}, vocabulary, blank), "b");
}

TEST(CtcDecodingTests, TokenIdsBecomeTextAtWordMarkers) {
  const Vocabulary vocabulary = {{0, "\u2581he"}, {1, "llo"}, {2, "\u2581world"}, {3, "\u2581"},
                                 {4, "\n"},       {5, "\t"},  {6, "\u3000x"}};
  // Markers become spaces, and the ends are trimmed afterwards. Trimming removes tabs and the wide
  // space U+3000 but leaves line breaks: ids 5, 6, 3 give "x", while 0, 4 keeps its "\n".
  const struct {
    const char* name;
    std::vector<int> ids;
    std::string text;
  } cases[] = {
      {"pieces joined at markers", {0, 1, 2}, "hello world"},
      {"unknown ids skipped", {0, 99, 1, -4}, "hello"},
      {"markers only", {3, 3}, ""},
      {"a trailing line break stays", {0, 4}, "he\n"},
      {"tabs and other spaces are trimmed", {5, 6, 3}, "x"},
      {"nothing", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeCtcTokenIds(c.ids, vocabulary), c.text);
  }
  // With an empty vocabulary no id has a piece, so nothing is left to join.
  EXPECT_EQ(decodeCtcTokenIds(std::vector<int>{0, 1}, {}), "");
}

TEST(CtcDecodingTests, LogAddExpMergesInSinglePrecision) {
  // Minus infinity stands for probability 0 and must return the other operand unchanged. With two
  // of them, a plain difference of the operands would be NaN.
  EXPECT_EQ(logAddExp(kMinusInfinity, -2.5f), -2.5f);
  EXPECT_EQ(logAddExp(-2.5f, kMinusInfinity), -2.5f);
  EXPECT_EQ(logAddExp(kMinusInfinity, kMinusInfinity), kMinusInfinity);
  EXPECT_FLOAT_EQ(logAddExp(std::log(0.25f), std::log(0.5f)), std::log(0.75f));
  EXPECT_EQ(logAddExp(-1.0f, -7.0f), logAddExp(-7.0f, -1.0f));
  // The exponential of -200 is 0 in single precision, so the sum has to be formed from the
  // difference of the operands.
  EXPECT_FLOAT_EQ(logAddExp(-200.0f, -200.0f), -200.0f + std::log(2.0f));  // no underflow
}

TEST(CtcDecodingTests, BeamSearchWithNothingToSearchGivesNoText) {
  const Vocabulary vocabulary = syntheticVocabulary(4);
  const Frames frames = peakedFrames(4, {1, 2});
  // An empty first frame gives no text even though a second frame holds scores. Widths and
  // candidate counts of zero or less must return before anything is searched.
  const struct {
    const char* name;
    Frames frames;
    int beamWidth;
    int candidates;
  } cases[] = {
      {"no frames", {}, 8, 8},         {"empty first frame", {{}, {-1, -1, -1, -1}}, 8, 8},
      {"width 0", frames, 0, 8},       {"negative width", frames, -3, 8},
      {"no candidates", frames, 8, 0}, {"negative candidates", frames, 8, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // After the beam width come the model weight 1, the word bonus 0, the blank id 3 and the
    // number of candidates.
    EXPECT_EQ(ctcBeamSearch(c.frames, vocabulary, nullptr, c.beamWidth, 1, 0, 3, c.candidates), "");
  }
}

TEST(CtcDecodingTests, BeamSearchOverOneFrameWeighsBlankAgainstCandidates) {
  const Vocabulary vocabulary = {{0, "\u2581a"}, {1, "\u2581b"}};
  // The blank at -0.2 beats both words, so the empty text wins.
  EXPECT_EQ(ctcBeamSearch(Frames{{-3, -2, -0.2f}}, vocabulary, nullptr, 4, 1, 0, 2, 2), "");
  EXPECT_EQ(ctcBeamSearch(Frames{{-3, -0.2f, -2}}, vocabulary, nullptr, 4, 1, 0, 2, 2), "b");
  // A blank outside the frame scores -inf and leaves every id a candidate.
  EXPECT_EQ(ctcBeamSearch(Frames{{-3, -2, -0.2f}}, {{2, "\u2581c"}}, nullptr, 4, 1, 0, 7, 3), "c");
  // A negative blank id is treated like one past the end of the frame.
  EXPECT_EQ(ctcBeamSearch(Frames{{-3, -2, -0.2f}}, {{2, "\u2581c"}}, nullptr, 4, 1, 0, -1, 3), "c");
  // Ids past a frame shorter than the first score -inf instead of being read.
  EXPECT_EQ(ctcBeamSearch(Frames{{-2, -0.1f, -9}, {-0.1f}}, vocabulary, nullptr, 4, 1, 0, 2, 2),
            "b a");
}

TEST(CtcDecodingTests, BeamSearchWithoutAModelIgnoresItsWeights) {
  std::mt19937 generator(7);
  const Vocabulary vocabulary = syntheticVocabulary(12);
  const Frames frames = randomFrames(generator, 60, 12, 11);
  const std::string plain = ctcBeamSearch(frames, vocabulary, nullptr, 4, 0, 0, 11, 5);
  // Without this check the comparisons below could pass on empty texts.
  EXPECT_FALSE(plain.empty());
  // The word bonus is part of the language model's share, so it too has no effect without a model.
  EXPECT_EQ(ctcBeamSearch(frames, vocabulary, nullptr, 4, 3.5f, -2, 11, 5), plain);
  EXPECT_EQ(ctcBeamSearch(frames, vocabulary, nullptr, 4, -1, 9, 11, 5), plain);
}

TEST(CtcDecodingTests, TheModelDecidesBetweenCloseWords) {
  const Vocabulary vocabulary = {{0, "\u2581cat"}, {1, "\u2581cap"}};
  // By sound alone "cat" leads, at -0.51 against -0.94. The model adds about -11.5 to "cat" and
  // -2.3 to "cap", which turns the order round: -12.0 against -3.2.
  const Frames frame = {{std::log(0.6f), std::log(0.39f), std::log(0.01f)}};
  ARPALanguageModel model;
  model.unigrams["cat"] = {-5 * ARPALanguageModel::log10ToNat, 0};
  model.unigrams["cap"] = {-1 * ARPALanguageModel::log10ToNat, 0};
  EXPECT_EQ(ctcBeamSearch(frame, vocabulary, nullptr, 8, 1, 0, 2, 8), "cat");
  // The only word is never followed by a marker: it is scored at the end.
  EXPECT_EQ(ctcBeamSearch(frame, vocabulary, &model, 8, 1, 0, 2, 8), "cap");
  // A word bonus cannot tell two one-word hypotheses apart, a zero weight silences the model.
  EXPECT_EQ(ctcBeamSearch(frame, vocabulary, &model, 8, 0, 4, 2, 8), "cat");
}

TEST(CtcDecodingTests, APieceThatIsOnlyTheMarkerClosesTheWord) {
  // "x" then either a lone marker (closing "x") or the continuation "z" (spelling "xz"), the
  // continuation a little likelier.
  const Vocabulary vocabulary = {{0, "\u2581x"}, {1, "\u2581"}, {2, "z"}};
  const Frames frames = {{-0.01f, -9, -9, -9}, {-9, std::log(0.45f), std::log(0.55f), -9}};
  EXPECT_EQ(ctcBeamSearch(frames, vocabulary, nullptr, 8, 1, 0, 3, 3), "xz");
  // With the model "x" comes to ln 0.45 - 0.5 = -1.3, while "xz" pays -23.026 as an unknown word.
  // In the last check the weight is 0 and both texts earn one bonus of 5, so the sound decides for
  // "xz"; a bonus for the empty word would have put "x" ahead.
  ARPALanguageModel model;
  model.unigrams["x"] = {-0.5f, 0};
  // "x" closed by the marker is scored once; "xz" is unknown to the model.
  EXPECT_EQ(ctcBeamSearch(frames, vocabulary, &model, 8, 1, 0, 3, 3), "x");
  // The empty word the marker starts is never scored: a bonus per word does not favour it.
  EXPECT_EQ(ctcBeamSearch(frames, vocabulary, &model, 8, 0, 5, 3, 3), "xz");
}

TEST(CtcDecodingTests, BeamSearchAgreesWithTheLiteralAlgorithm) {
  std::mt19937 generator(2024);
  constexpr int kWidth = 10;
  // Besides the synthetic vocabulary, one whose words run past 64 bytes: only id 0 starts one.
  Vocabulary longWords;
  for (int id = 0; id < kWidth; ++id) {
    std::string piece = id == 0 ? "\u2581" : "";
    // Pieces grow from 6 letters for id 0 to 15 for id 9. A word goes on until id 0 comes again,
    // and none of these words is in the model, so they score as unknown.
    piece.append(static_cast<std::size_t>(6 + id), static_cast<char>('a' + id));
    longWords[id] = piece;
  }
  const ARPALanguageModel model = syntheticModel(generator, kWidth);
  // The settings run from a beam of a single hypothesis to 40 candidates, more than the 10 ids
  // there are.
  const struct {
    int beamWidth;
    int candidates;
    bool withModel;
    float lmWeight;
    float wordBonus;
  } settings[] = {
      {1, 1, false, 0, 0}, {4, 3, false, 0, 0},   {8, 9, false, 0, 0},
      {8, 8, true, 1, 0},  {3, 2, true, 0.5f, 1}, {16, 40, true, 2, -0.5f},
  };
  const std::vector<Vocabulary> vocabularies = {syntheticVocabulary(kWidth), longWords};
  for (std::size_t v = 0; v < vocabularies.size(); ++v) {
    for (const auto& s : settings) {
      for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(::testing::Message()
                     << "vocabulary " << v << " width " << s.beamWidth << " candidates "
                     << s.candidates << " model " << s.withModel << " round " << round);
        // One generator feeds all rounds, so each gets new frames. Adding or reordering settings
        // changes the frames of those that follow.
        const Frames frames = randomFrames(generator, 40, kWidth, kWidth - 1);
        const ARPALanguageModel* lm = s.withModel ? &model : nullptr;
        // Both searches must return the same text, so a shortcut that drops a different hypothesis
        // or breaks a tie differently can show up here.
        EXPECT_EQ(ctcBeamSearch(frames, vocabularies[v], lm, s.beamWidth, s.lmWeight, s.wordBonus,
                                kWidth - 1, s.candidates),
                  testing::literalCtcBeamSearch(frames, vocabularies[v], lm, s.beamWidth,
                                                s.lmWeight, s.wordBonus, kWidth - 1, s.candidates));
      }
    }
  }
}

TEST(CtcDecodingTests, ALongWordTheModelKnowsIsLookedUp) {
  // "go" and eight ten-byte pieces: an 82-byte word, at one frame of which a rival piece is
  // heard a little better than the right one.
  const Vocabulary vocabulary = {
      {0, "\u2581go"}, {1, "abcdefghij"}, {2, "klmnopqrst"}, {3, "uvwxyz0123"}};
  // Five scores cover ids 0 to 3 and the blank, which is id 4.
  const auto frame = [](int id, float score, int rival = -1, float rivalScore = -9) {
    std::vector<float> scores(5, -9.0f);
    scores[static_cast<std::size_t>(id)] = score;
    if (rival >= 0) scores[static_cast<std::size_t>(rival)] = rivalScore;
    return scores;
  };
  Frames frames = {frame(0, -0.01f)};
  std::string word = "go";
  for (int i = 0; i < 8; ++i) {
    // Alternating between ids 1 and 2 avoids neighbouring repeats, which would collapse without a
    // blank between them.
    const int id = 1 + i % 2;
    frames.push_back(i == 5 ? frame(id, std::log(0.45f), 3, std::log(0.5f)) : frame(id, -0.01f));
    word += vocabulary.at(id);
  }
  ASSERT_EQ(word.size(), 82u);
  // The rival is heard at the sixth piece, which covers bytes 52 to 61: 2 for "go" and 5 times 10
  // before it. Without a model it wins by ln 0.5 against ln 0.45.
  EXPECT_EQ(ctcBeamSearch(frames, vocabulary, nullptr, 8, 1, 0, 4, 4),
            word.substr(0, 52) + "uvwxyz0123" + word.substr(62));
  ARPALanguageModel model;
  // The whole 82-byte word is known at -0.1, while the rival spelling costs -23.026. That far
  // outweighs the rival's lead of about 0.1, provided the long word is really looked up.
  model.unigrams[word] = {-0.1f, 0};
  EXPECT_EQ(ctcBeamSearch(frames, vocabulary, &model, 8, 1, 0, 4, 4), word);
}

// An array of `frames` (which all have `width` scores) laid out with `strides`, its batch items
// after the first filled with scores that would decode differently.
std::shared_ptr<platform::MLMultiArray> arrayOf(const Frames& frames, MLMultiArrayDataType type,
                                                std::vector<int> shape, std::vector<int> strides) {
  auto array = platform::makeStridedArray(shape, type, std::move(strides));
  // The shape needs at least three axes. Any axis after the third keeps index 0, so just its first
  // element is written.
  std::vector<int> index(shape.size(), 0);
  for (int b = 0; b < shape[0]; ++b) {
    for (std::size_t t = 0; t < frames.size(); ++t) {
      for (std::size_t v = 0; v < frames[t].size(); ++v) {
        index[0] = b;
        index[1] = static_cast<int>(t);
        index[2] = static_cast<int>(v);
        // Later batch items hold each frame's scores in reverse order, so reading the wrong item
        // changes the text.
        const float value = b == 0 ? frames[t][v] : frames[t][frames[t].size() - 1 - v];
        (*array)[std::span<const int>(index)] = value;
      }
    }
  }
  return array;
}

// Half precision stores rounded scores, and rounding can move or tie close values. The expected
// text must therefore come from frames rounded the same way.
Frames roundedToHalf(Frames frames) {
  for (auto& frame : frames) {
    for (float& value : frame)
      value = platform::float16ToFloat32(platform::float32ToFloat16(value));
  }
  return frames;
}

TEST(CtcDecodingTests, ArrayFormsReadTheFirstBatchItemThroughStridesAndTypes) {
  std::mt19937 generator(11);
  constexpr int kWidth = 9;
  constexpr int kCount = 30;
  const Vocabulary vocabulary = syntheticVocabulary(kWidth);
  const ARPALanguageModel model = syntheticModel(generator, kWidth);
  const Frames frames = randomFrames(generator, kCount, kWidth, kWidth - 1);
  const Frames halves = roundedToHalf(frames);
  // Strides count elements, not bytes. The padded layout moves 16 elements from row to row for 9
  // scores, and "vocabulary outer" puts frames next to each other, with the scores of one frame 30
  // apart.
  const struct {
    const char* name;
    MLMultiArrayDataType type;
    std::vector<int> shape;
    std::vector<int> strides;
  } layouts[] = {
      {"dense", MLMultiArrayDataType::float32, {1, kCount, kWidth}, {kCount * kWidth, kWidth, 1}},
      {"padded rows", MLMultiArrayDataType::float32, {1, kCount, kWidth}, {kCount * 16, 16, 1}},
      {"two batch items",
       MLMultiArrayDataType::float32,
       {2, kCount, kWidth},
       {kCount * kWidth, kWidth, 1}},
      {"vocabulary outer",
       MLMultiArrayDataType::float32,
       {1, kCount, kWidth},
       {kCount * kWidth, 1, kCount}},
      {"trailing axis",
       MLMultiArrayDataType::float32,
       {1, kCount, kWidth, 2},
       {kCount * kWidth * 2, kWidth * 2, 2, 1}},
      {"half precision",
       MLMultiArrayDataType::float16,
       {1, kCount, kWidth},
       {kCount * kWidth, kWidth, 1}},
      {"double precision",
       MLMultiArrayDataType::float64,
       {2, kCount, kWidth},
       {kCount * 12, 12, 1}},
  };
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.name);
    const Frames& expected = layout.type == MLMultiArrayDataType::float16 ? halves : frames;
    const auto array = arrayOf(frames, layout.type, layout.shape, layout.strides);
    EXPECT_EQ(ctcGreedyDecode(*array, vocabulary, kWidth - 1),
              ctcGreedyDecode(expected, vocabulary, kWidth - 1));
    // The cast gives both list items the same pointer type; a bare nullptr beside &model would not
    // let the list's type be deduced.
    for (const ARPALanguageModel* lm : {static_cast<const ARPALanguageModel*>(nullptr), &model}) {
      EXPECT_EQ(ctcBeamSearch(*array, vocabulary, lm, 6, 1, 0.5f, kWidth - 1, 4),
                ctcBeamSearch(expected, vocabulary, lm, 6, 1, 0.5f, kWidth - 1, 4));
    }
  }
  // Whole numbers decode like the floats they are.
  const Frames integral = {{-1, -7, -9}, {-9, -8, 0}, {-9, -1, -8}};
  const auto integers = arrayOf(integral, MLMultiArrayDataType::int32, {1, 3, 3}, {9, 3, 1});
  // The best ids are 0, 2 and 1, and id 2 is the blank here, so "w0" and "p1" join into one word.
  EXPECT_EQ(ctcGreedyDecode(*integers, vocabulary, 2), "w0p1");
  EXPECT_EQ(ctcBeamSearch(*integers, vocabulary, nullptr, 4, 1, 0, 2, 3), "w0p1");
}

TEST(CtcDecodingTests, ArraysWithNothingReadableDecodeToNothing) {
  const Vocabulary vocabulary = {{0, "\u2581a"}};
  // Each layout has too few axes, an axis of length 0 or rows that do not fit. Both decoders must
  // return an empty text for them instead of failing.
  const struct {
    const char* name;
    std::vector<int> shape;
    std::vector<int> strides;
  } cases[] = {
      {"rank 2", {3, 2}, {2, 1}},
      {"rank 1", {4}, {1}},
      {"no frames", {1, 0, 2}, {2, 2, 1}},
      {"no columns", {1, 3, 0}, {3, 1, 1}},
      {"batch 0", {0, 3, 2}, {6, 2, 1}},
      {"batch 0 of rank 4", {0, 3, 2, 1}, {6, 2, 1, 1}},
      // Frames of zeros would decode to "a" if the overlapping rows were read past the storage.
      {"rows reaching past the storage", {1, 3, 2}, {6, 2, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto array =
        platform::makeStridedArray(c.shape, MLMultiArrayDataType::float32, c.strides);
    EXPECT_EQ(ctcGreedyDecode(*array, vocabulary, 1), "");
    EXPECT_EQ(ctcBeamSearch(*array, vocabulary, nullptr, 4, 1, 0, 1, 2), "");
  }
}

TEST(CtcDecodingTests, OneModelServesBeamSearchesOnManyThreads) {
  std::mt19937 generator(5);
  constexpr int kWidth = 12;
  const Vocabulary vocabulary = syntheticVocabulary(kWidth);
  const ARPALanguageModel model = syntheticModel(generator, kWidth);
  std::vector<Frames> inputs;
  std::vector<std::string> expected;
  for (int i = 0; i < 8; ++i) {
    inputs.push_back(randomFrames(generator, 80, kWidth, kWidth - 1));
    // The expected texts are made one after another before any thread starts, so the threads are
    // measured against an undisturbed result.
    expected.push_back(ctcBeamSearch(inputs.back(), vocabulary, &model, 8, 1, 0, kWidth - 1, 8));
  }
  std::vector<std::string> results(inputs.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    // The index is captured by value because the loop goes on changing it. Each thread writes to
    // its own element of a vector that already has its full size, so the results need no lock.
    threads.emplace_back([&, i] {
      for (int round = 0; round < 5; ++round) {
        results[i] = ctcBeamSearch(inputs[i], vocabulary, &model, 8, 1, 0, kWidth - 1, 8);
        // A direct lookup of the stored pair w0 to w3 mixes plain scoring with the searches on the
        // same model; its value does not matter.
        model.score("w3", std::string_view("w0"));
      }
    });
  }
  // The results may be read only after every thread has been joined.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(results, expected);
}

}  // namespace
}  // namespace sonarelle
