// CtcDecoding turns the frame-by-frame output of a CTC acoustic model into text: greedy decoding,
// prefix beam search optionally rescored at word boundaries by an ARPA bigram model, and the
// shared last step from token ids to text.
//
// Scores are natural-log probabilities as 32-bit floats, one row per frame and one column per
// token id, given either as nested vectors (frames outer) or as a model array laid out
// batch × time × vocabulary (rank 3 or more), of which element (0, t, v) is read through the
// array's strides and data type (Float16, Float32, Double or Int32); an array with a dimension of
// size 0 (a batch of 0 included) or strides reaching past its storage is read as no frames.
// The vocabulary maps token
// ids to sub-word pieces whose word starts carry the marker "▁" (U+2581).
//
// The functions keep no state, never throw and may be called from any thread at once.
#pragma once

#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace platform {
class MLMultiArray;
}

namespace sonarelle {

struct ARPALanguageModel;

// logAddExp is ln(e^a + e^b) in single precision; when either side is −∞ the other is returned.
float logAddExp(float a, float b);

// decodeCtcTokenIds concatenates the pieces of `ids` (ids without a piece are skipped), turns
// every "▁" into a space and trims spaces, tabs and other space separators at both ends; line
// breaks stay.
std::string decodeCtcTokenIds(std::span<const int> ids,
                              const std::unordered_map<int, std::string>& vocabulary);

// ctcGreedyDecode takes the best id of each frame (the lowest id among equal maxima), collapses
// repeats and drops `blankId`; a blank between two equal ids keeps both. An empty frame is
// skipped without ending a repeat. A model array of rank below 3, or with no frames or no
// columns, gives "".
std::string ctcGreedyDecode(const std::vector<std::vector<float>>& logProbs,
                            const std::unordered_map<int, std::string>& vocabulary, int blankId);
std::string ctcGreedyDecode(const platform::MLMultiArray& logProbs,
                            const std::unordered_map<int, std::string>& vocabulary, int blankId);

// ctcBeamSearch is CTC prefix beam search over the frames: every frame extends each of the best
// `beamWidth` hypotheses by the blank and by the `tokenCandidates` best ids of that frame (the
// candidate ids are 0 … V−1 without the blank, V being the first frame's length; an id past a
// shorter frame scores −∞, and a blank id outside a frame scores −∞). With a model (`lm` not
// null) each completed word adds `wordBonus` + `lmWeight` × lm.score(word, previous word); the
// last word is scored at the end. Without a model the two weights change nothing. No frames, an
// empty first frame, a width of 0 or no candidates give ""; negative counts act as 0. A model
// array of rank below 3 gives "". The text is rebuilt from the best hypothesis's token ids.
std::string ctcBeamSearch(const std::vector<std::vector<float>>& logProbs,
                          const std::unordered_map<int, std::string>& vocabulary,
                          const ARPALanguageModel* lm, int beamWidth, float lmWeight,
                          float wordBonus, int blankId, int tokenCandidates);
std::string ctcBeamSearch(const platform::MLMultiArray& logProbs,
                          const std::unordered_map<int, std::string>& vocabulary,
                          const ARPALanguageModel* lm, int beamWidth, float lmWeight,
                          float wordBonus, int blankId, int tokenCandidates);

}  // namespace sonarelle
