// TokenTuple is one decoded token of a long recording as window decoding, merging, seam-word
// collapse and seam repair pass it along: the token id, the global encoder frame it was emitted
// at (0.08 s per frame from the start of the recording), its probability and its duration in
// frames as the decoder reports it. A token list holds them in decoding order; several tokens of
// one frame share a timestamp.
#pragma once

#include <vector>

namespace sonarelle {

struct TokenTuple {
  int token = 0;          // vocabulary id
  int timestamp = 0;      // global encoder frame
  float confidence = 0;   // in [0, 1]
  int duration = 0;       // frames

  friend bool operator==(const TokenTuple&, const TokenTuple&) = default;
};

using TokenList = std::vector<TokenTuple>;

}  // namespace sonarelle
