/*
 * Feeds the aligner reference and microphone frames with chosen arrival times, then checks which
 * frames come out and what the echo canceller was asked to do. Frames are filled with one id byte,
 * so each can be followed from input to output. The recording canceller notes R for a reference, D
 * for a delay and P for a processed frame, and a processed frame carries its id plus 100.
 * References are pushed before the microphone frame they should match, because pushMicrophone
 * returns at once whatever that push released.
 */
#include "AudioCapture/EchoCancellationAligner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "AudioCapture/EchoCanceller.h"
#include "RecordingCanceller.h"

namespace {

using sablewick::Bytes;
using sablewick::EchoCancellationAligner;
using sablewick::testing::RecordingCanceller;

// 441 samples of 16 bits, which is 10 ms at the 44,100 Hz given to the aligner.
constexpr std::size_t kFrame = 882;

Bytes filled(std::size_t size, std::uint8_t value) { return Bytes(size, value); }

// The frames of `output` as text: "5" for an unprocessed frame filled with 5, "p5" processed.
std::vector<std::string> framesOf(const Bytes& output) {
  // The loop below skips a partial frame at the end, so a wrong size has to be caught here.
  EXPECT_EQ(output.size() % kFrame, 0u);
  std::vector<std::string> frames;
  for (std::size_t i = 0; i + kFrame <= output.size(); i += kFrame) {
    Bytes frame(output.begin() + static_cast<std::ptrdiff_t>(i),
                output.begin() + static_cast<std::ptrdiff_t>(i + kFrame));
    std::string fill = RecordingCanceller::fill(frame);
    // A fill of 105 becomes "p5". Ids must stay below 100, or an unprocessed frame would read as
    // processed. The test for "mixed" comes first because std::stoi throws on it.
    frames.push_back(fill != "mixed" && std::stoi(fill) >= 100
                         ? std::string("p") + std::to_string(std::stoi(fill) - 100)
                         : fill);
  }
  return frames;
}

class EchoCancellationAlignerTests : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingCanceller> canceller = std::make_shared<RecordingCanceller>();
  // Must follow canceller, since members are initialized in declaration order. With 10 ms frames,
  // 150 ms lets 15 microphone frames wait and 500 ms keeps 50 references.
  EchoCancellationAligner aligner{canceller, 44100, 150.0, 500.0};

  // A single frame whose first sample lies at `ts`: it arrives 10 ms later.
  void reference(double ts, std::uint8_t id) { aligner.pushReference(filled(kFrame, id), ts + 10); }
  // The result may hold an earlier frame than the one pushed, or nothing while frames wait.
  std::vector<std::string> microphone(double ts, std::uint8_t id) {
    return framesOf(aligner.pushMicrophone(filled(kFrame, id), ts + 10));
  }
};

TEST_F(EchoCancellationAlignerTests, ChunksBecomeFramesStampedBackFromTheirArrival) {
  // One 4,410-byte chunk arriving at 1,000: frames at 950, 960, 970, 980 and 990.
  for (int i = 0; i < 5; ++i) reference(950 + 10 * i + 3, static_cast<std::uint8_t>(i + 1));
  Bytes chunk;
  for (std::uint8_t id = 1; id <= 5; ++id) chunk.insert(chunk.end(), kFrame, id);
  EXPECT_EQ(framesOf(aligner.pushMicrophone(chunk, 1000)),
            (std::vector<std::string>{"p1", "p2", "p3", "p4", "p5"}));
  // The delay is microphone time minus reference time: 950 - 953 = -3. Each frame needs its own
  // reference and delay before it is processed.
  EXPECT_EQ(canceller->calls(),
            (std::vector<std::string>{"R1", "D-3", "P1", "R2", "D-3", "P2", "R3", "D-3", "P3", "R4",
                                      "D-3", "P4", "R5", "D-3", "P5"}));
}

TEST_F(EchoCancellationAlignerTests, ARemainderContinuesWithinTheGapToleranceAndIsDroppedBeyond) {
  // 500 bytes arriving at 1,000 start at 1,000 - 500/882*10 ms and wait.
  double start = 1000 - 500.0 / 882.0 * 10.0;
  EXPECT_TRUE(framesOf(aligner.pushMicrophone(filled(500, 1), 1000)).empty());
  // 382 more bytes within the tolerance complete a frame that keeps the first chunk's start.
  reference(std::round(start) - 4, 9);
  // 382 bytes last 4.33 ms, so this chunk starts at about 1,000, where the remainder ended. The
  // frame keeps the start 994.33, which is 4.33 ms after the reference at 990 and gives D4; the
  // second chunk's start would give D10.
  Bytes output = aligner.pushMicrophone(filled(382, 1), 1004.33);
  EXPECT_EQ(framesOf(output), std::vector<std::string>{"p1"});
  EXPECT_EQ(canceller->calls(), (std::vector<std::string>{"R9", "D4", "P1"}));

  // A chunk starting more than 30 ms after the remainder drops the remainder's 500 bytes.
  canceller->clear();
  EXPECT_TRUE(framesOf(aligner.pushMicrophone(filled(500, 2), 2000)).empty());
  reference(2040, 8);
  // This frame starts at 2,040, while the remainder began at 1,994.33. Had the 500 bytes been
  // kept, the frame coming out would hold both 2s and 3s.
  EXPECT_EQ(framesOf(aligner.pushMicrophone(filled(kFrame, 3), 2050)),
            std::vector<std::string>{"p3"});
  EXPECT_EQ(canceller->calls(), (std::vector<std::string>{"R8", "D0", "P3"}));
}

TEST_F(EchoCancellationAlignerTests, KeepsTheNewestFiftyReferenceFrames) {
  for (int i = 0; i < 60; ++i) reference(10.0 * i, static_cast<std::uint8_t>(i));
  // The oldest reference left is frame 10 at 100 ms: a microphone frame at 0 finds none.
  EXPECT_EQ(microphone(0, 50), std::vector<std::string>{"50"});
  EXPECT_EQ(microphone(100, 51), std::vector<std::string>{"p51"});
  EXPECT_EQ(canceller->calls(), (std::vector<std::string>{"R10", "D0", "P51"}));
}

TEST_F(EchoCancellationAlignerTests, MicrophoneFramesWithoutReferenceLeaveAfterFifteenWait) {
  for (int i = 0; i < 15; ++i) {
    EXPECT_TRUE(microphone(10.0 * i, static_cast<std::uint8_t>(i)).empty()) << i;
  }
  // Each push now releases the oldest waiting frame, not the one just pushed.
  EXPECT_EQ(microphone(150, 15), std::vector<std::string>{"0"});
  EXPECT_EQ(microphone(160, 16), std::vector<std::string>{"1"});
  EXPECT_TRUE(canceller->calls().empty());
}

TEST_F(EchoCancellationAlignerTests, PairsFramesWithinTenMilliseconds) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<double> references;  // ids 1, 2, … in this order
    double microphone;               // id 50
    // Empty when the frame is still waiting for a reference.
    std::vector<std::string> output;
    std::vector<std::string> calls;
  };
  // A reference over 10 ms older than the frame is discarded and the frame waits, as with 989.9.
  // One over 10 ms newer releases the frame unprocessed, as with 1,015. NaN compares false with
  // everything, so it counts as neither and pairs with delay 0.
  const Case cases[] = {
      {"older reference discarded, next paired", {985, 992}, 1000, {"p50"}, {"R2", "D8", "P50"}},
      {"reference too late", {1015}, 1000, {"50"}, {}},
      {"exactly 10 ms earlier", {990}, 1000, {"p50"}, {"R1", "D10", "P50"}},
      {"exactly 10 ms later", {1010}, 1000, {"p50"}, {"R1", "D-10", "P50"}},
      {"just beyond 10 ms earlier", {989.9}, 1000, {}, {}},
      {"2.5 rounds away from zero", {997.5}, 1000, {"p50"}, {"R1", "D3", "P50"}},
      {"-2.5 rounds away from zero", {1002.5}, 1000, {"p50"}, {"R1", "D-3", "P50"}},
      {"0.4 rounds to 0", {999.6}, 1000, {"p50"}, {"R1", "D0", "P50"}},
      {"times that cannot be compared", {1000}, nan, {"p50"}, {"R1", "D0", "P50"}},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    auto recording = std::make_shared<RecordingCanceller>();
    // A new aligner for each case, so that no waiting frame or unused reference carries over.
    EchoCancellationAligner fresh(recording, 44100, 150.0, 500.0);
    std::uint8_t id = 1;
    for (double ts : testCase.references) fresh.pushReference(filled(kFrame, id++), ts + 10);
    EXPECT_EQ(framesOf(fresh.pushMicrophone(filled(kFrame, 50), testCase.microphone + 10)),
              testCase.output);
    EXPECT_EQ(recording->calls(), testCase.calls);
  }
}

TEST_F(EchoCancellationAlignerTests, AWaitingReferenceServesALaterMicrophoneFrame) {
  reference(1015, 1);
  // The reference lies 15 ms ahead, so this frame goes out unprocessed but does not use the
  // reference up. For the next frame it is 5 ms ahead and matches.
  EXPECT_EQ(microphone(1000, 50), std::vector<std::string>{"50"});
  EXPECT_EQ(microphone(1010, 51), std::vector<std::string>{"p51"});
  EXPECT_EQ(canceller->calls(), (std::vector<std::string>{"R1", "D-5", "P51"}));
}

}  // namespace
