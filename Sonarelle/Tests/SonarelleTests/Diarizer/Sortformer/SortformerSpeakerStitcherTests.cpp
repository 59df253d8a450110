/*
 * Tests `alignment`, which matches the speaker slots of a new window to the running slots. The
 * first test turns hand-made score matrices into frames through `overlapScoring` and expects the
 * earliest best entry of the fixed order in `visitOrder`. The second feeds realistic and
 * degenerate predictions through a table of rows. Inside the tests a permutation maps running slot
 * to window slot, while `alignment` answers the other way round, so expectations are inverted with
 * `inverse` or written out inverted.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "Diarizer/Sortformer/SortformerSpeakerStitcher.h"

namespace sonarelle::testing {
namespace {

using SortformerSpeakerStitcher::alignment;
using Permutation = std::vector<int>;

// One character per slot, so "021" becomes {0, 2, 1}; only single-digit slot numbers can be
// written this way.
Permutation parse(const std::string& digits) {
  Permutation p;
  for (const char digit : digits) p.push_back(digit - '0');
  return p;
}

// The sequence is that of a recursive search that swaps each later element into the current
// position and swaps it back afterwards. It is not lexicographic: 210 comes before 201, and 0321
// before 0312. Sorting the lists would change which tied permutation the test expects.
const std::vector<Permutation>& visitOrder(int slots) {
  static const std::vector<Permutation> three = [] {
    std::vector<Permutation> order;
    for (const char* p : {"012", "021", "102", "120", "210", "201"}) order.push_back(parse(p));
    return order;
  }();
  static const std::vector<Permutation> four = [] {
    std::vector<Permutation> order;
    for (const char* p : {"0123", "0132", "0213", "0231", "0321", "0312", "1023", "1032",
                          "1203", "1230", "1320", "1302", "2103", "2130", "2013", "2031",
                          "2301", "2310", "3120", "3102", "3210", "3201", "3021", "3012"}) {
      order.push_back(parse(p));
    }
    return order;
  }();
  return slots == 3 ? three : four;
}

// Frames that give the stitcher exactly `score` (slots × slots, running slot major): one frame
// per entry, the running slot at 1 and the window slot at the entry's value.
struct Overlap {
  std::vector<float> global;
  std::vector<float> window;
  int frames = 0;
};

Overlap overlapScoring(const std::vector<float>& score, int slots) {
  Overlap overlap;
  for (int i = 0; i < slots; ++i) {
    for (int j = 0; j < slots; ++j) {
      const float value = score[static_cast<std::size_t>(i * slots + j)];
      // A zero entry would add nothing to the score, so it gets no frame; `frames` therefore
      // counts the non-zero entries only.
      if (value == 0) continue;
      std::vector<float> g(static_cast<std::size_t>(slots), 0.0f);
      std::vector<float> w(static_cast<std::size_t>(slots), 0.0f);
      g[static_cast<std::size_t>(i)] = 1;
      w[static_cast<std::size_t>(j)] = value;
      overlap.global.insert(overlap.global.end(), g.begin(), g.end());
      overlap.window.insert(overlap.window.end(), w.begin(), w.end());
      ++overlap.frames;
    }
  }
  return overlap;
}

// If running slot k sits in window slot p[k], the result gives for each window slot its running
// slot: {1, 2, 0} becomes {2, 0, 1}.
Permutation inverse(const Permutation& p) {
  Permutation result(p.size());
  for (std::size_t k = 0; k < p.size(); ++k) result[static_cast<std::size_t>(p[k])] = static_cast<int>(k);
  return result;
}

TEST(SortformerSpeakerStitcherTests, TiesGoToThePermutationVisitedFirst) {
  // For every pair of permutations, a score that favours both: whatever else ties with them,
  // the winner must be the earliest of the best in the fixed visiting order.
  for (const int slots : {3, 4}) {
    const std::vector<Permutation>& order = visitOrder(slots);
    ASSERT_EQ(order.size(), slots == 3 ? 6u : 24u);
    for (std::size_t a = 0; a < order.size(); ++a) {
      // Starting at b = a includes each permutation paired with itself, where it alone is best
      // with 2 × slots. Other pairs can tie beyond the two chosen: 0123 with 1032 also lets 0132
      // and 1023 reach 4.
      for (std::size_t b = a; b < order.size(); ++b) {
        std::vector<float> score(static_cast<std::size_t>(slots * slots), 0.0f);
        for (int i = 0; i < slots; ++i) {
          score[static_cast<std::size_t>(i * slots + order[a][static_cast<std::size_t>(i)])] += 1;
          score[static_cast<std::size_t>(i * slots + order[b][static_cast<std::size_t>(i)])] += 1;
        }
        // The best permutations, found independently of the visiting order.
        const auto total = [&](const Permutation& p) {
          float sum = 0;
          for (int i = 0; i < slots; ++i)
            sum += score[static_cast<std::size_t>(i * slots + p[static_cast<std::size_t>(i)])];
          return sum;
        };
        float best = -1;
        Permutation p(static_cast<std::size_t>(slots));
        // next_permutation stops after the last permutation in sorted order, so the search must
        // start from the ascending one to see them all.
        std::iota(p.begin(), p.end(), 0);
        do best = std::max(best, total(p));
        while (std::next_permutation(p.begin(), p.end()));
        // Comparing floats with == is exact here, because the scores are sums of small whole
        // numbers.
        const auto winner = std::find_if(order.begin(), order.end(),
                                         [&](const Permutation& q) { return total(q) == best; });

        SCOPED_TRACE(std::to_string(slots) + " slots, pair " + std::to_string(a) + "/" +
                     std::to_string(b));
        const Overlap overlap = overlapScoring(score, slots);
        EXPECT_EQ(alignment(overlap.global, overlap.window, overlap.frames, slots),
                  inverse(*winner));
      }
    }
  }
}

TEST(SortformerSpeakerStitcherTests, MapsWindowSlotsToTheRunningSlotsTheySpeakWith) {
  // Running slot 0 speaks in frames 0–2, slot 1 in 3–5, slot 2 in 6–7; slot 3 is silent.
  const std::vector<std::vector<float>> running = {
      {0.9f, 0.1f, 0.0f, 0.0f}, {0.8f, 0.0f, 0.1f, 0.0f}, {0.95f, 0.05f, 0.0f, 0.0f},
      {0.1f, 0.9f, 0.0f, 0.0f}, {0.0f, 0.85f, 0.1f, 0.0f}, {0.05f, 0.9f, 0.0f, 0.0f},
      {0.0f, 0.1f, 0.9f, 0.0f}, {0.0f, 0.0f, 0.8f, 0.05f}};
  const auto flat = [](const std::vector<std::vector<float>>& frames) {
    std::vector<float> values;
    for (const auto& frame : frames) values.insert(values.end(), frame.begin(), frame.end());
    return values;
  };
  // The same frames with the window's slots permuted: running slot k sits in window slot
  // moved[k].
  const auto permuted = [&](const Permutation& moved) {
    std::vector<std::vector<float>> frames = running;
    for (std::size_t f = 0; f < frames.size(); ++f) {
      for (std::size_t k = 0; k < 4; ++k) {
        // Reading from `running` while writing to the copy keeps a moved slot from overwriting one
        // still to be read. The scaling makes the window differ from the running values without
        // changing who is loudest: 0.9 becomes 0.83.
        frames[f][static_cast<std::size_t>(moved[k])] = running[f][k] * 0.9f + 0.02f;
      }
    }
    return flat(frames);
  };
  const std::vector<float> global = flat(running);
  const std::vector<float> zeros(global.size(), 0.0f);
  const std::vector<float> flatHalf(global.size(), 0.5f);

  struct Row {
    const char* label;
    std::vector<float> global;
    std::vector<float> window;
    int frames;
    int slots;
    Permutation expected;
  };
  // Swapping two slots is its own inverse, so only the rotated row shows the direction of the
  // answer: moved {1, 2, 3, 0} must give {3, 0, 1, 2}. Where nothing can be compared, or every
  // permutation scores the same, the identity is expected; 8 frames of 4 slots need 32 values, so
  // 31 are too few.
  const Row rows[] = {
      {"the same order", global, permuted({0, 1, 2, 3}), 8, 4, {0, 1, 2, 3}},
      {"slots 0 and 1 swapped", global, permuted({1, 0, 2, 3}), 8, 4, {1, 0, 2, 3}},
      {"slots rotated by one", global, permuted({1, 2, 3, 0}), 8, 4, {3, 0, 1, 2}},
      {"all-zero running predictions", zeros, permuted({1, 0, 2, 3}), 8, 4, {0, 1, 2, 3}},
      {"no information at all", flatHalf, flatHalf, 8, 4, {0, 1, 2, 3}},
      {"frames 0", global, permuted({1, 0, 2, 3}), 0, 4, {0, 1, 2, 3}},
      {"negative frames", global, permuted({1, 0, 2, 3}), -3, 4, {0, 1, 2, 3}},
      {"running result shorter than the frames", std::vector<float>(global.begin(), global.end() - 1),
       permuted({1, 0, 2, 3}), 8, 4, {0, 1, 2, 3}},
      {"window shorter than the frames", global, std::vector<float>(31, 0.5f), 8, 4, {0, 1, 2, 3}},
      {"only the first frames count", global, permuted({1, 0, 2, 3}), 3, 4, {1, 0, 2, 3}},
      {"no slots", global, global, 8, 0, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(alignment(row.global, row.window, row.frames, row.slots), row.expected);
  }
}

}  // namespace
}  // namespace sonarelle::testing
