/*
 * Checks PcmWavLayout::parse, which walks the chunks of a RIFF/WAVE byte vector and gives the byte
 * offset and count of its 16-bit mono samples, or nothing. One test assembles files from chunk
 * lists and compares the resulting layout. The other feeds it damaged bytes that must be refused.
 */
#include "Shared/PcmWavLayout.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "MediaIOTestSupport/AudioFixtures.h"

namespace sonarelle {
namespace {

namespace fixtures = platform::testing;
using fixtures::WavChunk;

const std::vector<std::int16_t> kSamples(50, 7);

std::optional<PcmWavLayout> parse(const std::vector<std::uint8_t>& bytes, int rate = 16000) {
  return PcmWavLayout::parse(bytes, rate);
}

TEST(PcmWavLayoutTests, WalksTheChunksToTheData) {
  const WavChunk mono16 = fixtures::fmtChunk(1, 1, 16000, 16);
  // Seven body bytes take a pad byte, so this chunk fills 8 + 8 = 16 bytes and moves the data from
  // offset 44 to 60.
  const WavChunk list = {"LIST", {'I', 'N', 'F', 'O', 'a', 'b', 'c'}, std::nullopt};  // odd size
  WavChunk overstated = fixtures::dataChunk(std::vector<std::int16_t>(50, 1));
  // Only 100 bytes follow, so the count must come from the bytes present: 50 samples.
  overstated.declaredSize = 1000000;
  WavChunk oddData = fixtures::dataChunk(kSamples);
  oddData.body.push_back(0);  // 101 bytes: 50 whole samples
  struct Case {
    const char* name;
    std::vector<WavChunk> chunks;
    std::optional<PcmWavLayout> expected;
  };
  // The plain offset 44 is the 12-byte RIFF header, a 24-byte fmt chunk and the 8-byte data
  // header. The extensible fmt body has 40 bytes instead of 16.
  const Case cases[] = {
      {"plain", {mono16, fixtures::dataChunk(kSamples)}, PcmWavLayout{44, 50}},
      {"odd chunk and its pad byte", {mono16, list, fixtures::dataChunk(kSamples)},
       PcmWavLayout{44 + 8 + 8, 50}},
      {"data size past the end", {mono16, overstated}, PcmWavLayout{44, 50}},
      {"odd data size", {mono16, oddData}, PcmWavLayout{44, 50}},
      {"extensible, sub-format PCM", {fixtures::fmtChunk(1, 1, 16000, 16, 1), fixtures::dataChunk(kSamples)},
       PcmWavLayout{12 + 8 + 40 + 8, 50}},
      {"extensible, sub-format float", {fixtures::fmtChunk(3, 1, 16000, 16, 3), fixtures::dataChunk(kSamples)},
       std::nullopt},
      {"data before fmt", {fixtures::dataChunk(kSamples), mono16}, std::nullopt},
      {"stereo", {fixtures::fmtChunk(1, 2, 16000, 16), fixtures::dataChunk(kSamples)}, std::nullopt},
      {"24-bit", {fixtures::fmtChunk(1, 1, 16000, 24), fixtures::dataChunk(kSamples)}, std::nullopt},
      {"other rate", {fixtures::fmtChunk(1, 1, 8000, 16), fixtures::dataChunk(kSamples)}, std::nullopt},
      {"float", {fixtures::fmtChunk(3, 1, 16000, 16), fixtures::dataChunk(kSamples)}, std::nullopt},
      {"a later fmt decides", {fixtures::fmtChunk(1, 2, 16000, 16), mono16, fixtures::dataChunk(kSamples)},
       PcmWavLayout{12 + 24 + 24 + 8, 50}},
      {"no data chunk", {mono16}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse(fixtures::riffWave(c.chunks)), c.expected);
  }
}

TEST(PcmWavLayoutTests, RefusesTruncatedAndForeignBytes) {
  const auto good = fixtures::pcm16Wav(kSamples, 16000);
  auto notRiff = good;
  notRiff[0] = 'X';
  auto notWave = good;
  notWave[8] = 'X';
  // A chunk whose declared size runs past the end before any data chunk.
  const auto cutFmt = std::vector<std::uint8_t>(good.begin(), good.begin() + 30);
  WavChunk hugeList = {"LIST", {1, 2}, 5000};
  const auto pastEnd = fixtures::riffWave({fixtures::fmtChunk(1, 1, 16000, 16), hugeList, fixtures::dataChunk(kSamples)});
  // The first two cuts end inside the 12-byte RIFF header and inside the first chunk's own header,
  // which would end at byte 20.
  for (const auto& bytes : {std::vector<std::uint8_t>(good.begin(), good.begin() + 11),
                            std::vector<std::uint8_t>(good.begin(), good.begin() + 19), notRiff,
                            notWave, cutFmt, pastEnd}) {
    EXPECT_FALSE(parse(bytes));
  }
  // The undamaged source still parses, so the refusals above come from the damage.
  EXPECT_EQ(parse(good, 16000), (PcmWavLayout{44, 50}));
}

}  // namespace
}  // namespace sonarelle
