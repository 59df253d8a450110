#include "ASR/Parakeet/Streaming/StreamingSampleBuffer.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using sonarelle::StreamingSampleBuffer;

TEST(StreamingSampleBufferTests, WholeChunksOverlapByWhatIsDroppedAndTheRestIsPaddedOnce) {
  StreamingSampleBuffer buffer;
  buffer.append(std::vector<float>{1, 2, 3, 4, 5});
  EXPECT_EQ(buffer.firstChunk(6), std::nullopt);
  EXPECT_EQ(buffer.firstChunk(4), (std::vector<float>{1, 2, 3, 4}));
  buffer.drop(2);  // a shift shorter than the chunk: the next chunk starts inside this one
  buffer.appendSilence(1);
  EXPECT_EQ(buffer.firstChunk(4), (std::vector<float>{3, 4, 5, 0}));

  buffer.drop(3);
  EXPECT_EQ(buffer.paddedChunk(4), (std::vector<float>{0, 0, 0, 0}));
  EXPECT_EQ(buffer.size(), 4u);  // the padding stays for a retry of the same chunk
  buffer.drop(10);
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(buffer.paddedChunk(4), std::nullopt);
}

}  // namespace
