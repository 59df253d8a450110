/*
 * Checks SHA-1 and SHA-256 against known results, for messages given at once and in pieces, and
 * that a Digest can be used again after finishing.
 */
#include "Foundation/Digest.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using platform::Digest;

struct KnownDigest {
  std::string message;
  std::string sha1;
  std::string sha256;
};

// The published test vectors: empty, one block and a message that spans two blocks.
const KnownDigest kKnownDigests[] = {
    {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
};

TEST(DigestTests, MatchesKnownDigestsWhetherFedWholeOrInPieces) {
  for (const KnownDigest& known : kKnownDigests) {
    SCOPED_TRACE(known.message);
    EXPECT_EQ(Digest::sha1Hex(known.message), known.sha1);
    EXPECT_EQ(Digest::sha256Hex(known.message), known.sha256);

    Digest pieces(Digest::Algorithm::sha256);
    // Pieces of seven bytes do not line up with the 64-byte block, so the digest has to buffer
    // between updates. The empty message never enters the loop and finishes without an update.
    for (std::size_t at = 0; at < known.message.size(); at += 7) {
      pieces.update(std::string_view(known.message).substr(at, 7));
    }
    EXPECT_EQ(pieces.finishHex(), known.sha256);
  }
}

TEST(DigestTests, FinishStartsOverWithTheSameAlgorithm) {
  Digest digest(Digest::Algorithm::sha1);
  digest.update("abc");
  std::vector<std::uint8_t> first = digest.finish();
  EXPECT_EQ(first.size(), 20u);
  EXPECT_EQ(Digest::hexString(first), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // This is the SHA-1 of the empty message, so nothing of abc is left over and the algorithm is
  // unchanged.
  EXPECT_EQ(digest.finishHex(), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

}  // namespace
