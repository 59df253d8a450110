#include "ASR/Paraformer/ParaformerCif.h"

#include <gtest/gtest.h>

#include <vector>

namespace sonarelle {
namespace {

struct CifCase {
  const char* name;
  std::vector<std::vector<float>> rows;
  std::vector<float> alphas;
  std::vector<int> fireFrames;
  std::vector<std::vector<float>> embeds;
};

TEST(ParaformerCifTests, FiresWhereTheIntegralReachesOne) {
  const std::vector<std::vector<float>> rows = {{1, 10}, {2, 20}, {3, 30}};
  const std::vector<CifCase> cases = {
      // 0.4 of row 1 completes the first token (remainder 0.2); 0.2 + 0.6 = 0.8 and the tail
      // (0.8 + 0.45) fires the second with the accumulator as it stands.
      {"0.6 three times", rows, {0.6f, 0.6f, 0.6f}, {1, 3},
       {{0.6f * 1 + 0.4f * 2, 0.6f * 10 + 0.4f * 20}, {0.2f * 2 + 0.6f * 3, 0.2f * 20 + 0.6f * 30}}},
      // A surplus fires again at the next frame, even with weight 0 (part −0.5); the tail then
      // reaches 0.95 only.
      {"2.5 then 0", {{1, 10}, {2, 20}}, {2.5f, 0.0f}, {0, 1}, {{1, 10}, {1.5f * 1 - 0.5f * 2, 15 - 10}}},
      {"equality fires", {{1, 10}, {2, 20}}, {0.5f, 0.5f}, {1}, {{1.5f, 15}}},
      {"silence", rows, {0.1f, 0.1f, 0.1f}, {}, {}},
      {"no rows", {}, {}, {}, {}},
      {"width 0", {{}, {}}, {1.0f, 1.0f}, {0, 1}, {{}, {}}},
  };
  for (const CifCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = ParaformerCif::integrateAndFireWithFireFrames(c.rows, c.alphas);
    EXPECT_EQ(result.fireFrames, c.fireFrames);
    ASSERT_EQ(result.embeds.size(), c.embeds.size());
    for (std::size_t k = 0; k < c.embeds.size(); ++k) {
      ASSERT_EQ(result.embeds[k].size(), c.embeds[k].size());
      for (std::size_t d = 0; d < c.embeds[k].size(); ++d) EXPECT_NEAR(result.embeds[k][d], c.embeds[k][d], 1e-5f);
    }
  }
}

TEST(ParaformerCifTests, WeightsBeyondTheRowsAreNotRead) {
  const auto result = ParaformerCif::integrateAndFireWithFireFrames({{1}}, {0.7f, 5.0f});
  EXPECT_EQ(result.fireFrames, (std::vector<int>{1}));
}

}  // namespace
}  // namespace sonarelle
