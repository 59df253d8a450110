// LFM3AudioLanguageModel is the recogniser's language-model backbone: a decoder with a
// key/value cache that counts the positions fed so far (0 after construction or reset). Each
// feed appends its rows at the next positions and returns the greedy next token or the hidden
// vector of its last row. The Core ML and the Core AI backbones implement it, so the manager
// does not care which runs.
//
// Every operation blocks until it is done; implementations serialise their operations like an
// actor and say what an operation finds while another one is under way.
#pragma once

#include <cstdint>
#include <set>
#include <variant>
#include <vector>

#include "ASR/LFM3Audio/LFM3AudioRows.h"

namespace sonarelle {

// LFM3AudioWant is what a feed returns: the greedy token after the last row (never one of
// `suppress`), or the last row's hidden vector.
struct LFM3AudioWant {
  struct Token {
    std::set<std::int32_t> suppress;
  };
  struct Hidden {};

  std::variant<Token, Hidden> value;

  static LFM3AudioWant token(std::set<std::int32_t> suppress);
  static LFM3AudioWant hidden();
  bool wantsHidden() const { return std::holds_alternative<Hidden>(value); }
};

struct LFM3AudioFeedResult {
  std::int32_t token = -1;            // the chosen id; -1 when the hidden vector was wanted
  std::vector<std::uint16_t> hidden;  // H Float16 values of the last row; empty for a token
};

class LFM3AudioLanguageModel {
 public:
  virtual ~LFM3AudioLanguageModel() = default;

  // reset forgets every fed position and clears the caches.
  virtual void reset() = 0;
  // prepare loads ahead of time what a later feed of exactly `rows` rows needs.
  virtual void prepare(int rows) = 0;
  // feed appends `rows` and returns what `want` asks for. Throws LFM3AudioError.processingFailed
  // "empty feed" (no rows, nothing run), the row-filling errors of LFM3AudioRowFiller, and the
  // backbone's own errors.
  virtual LFM3AudioFeedResult feed(const LFM3AudioRows& rows, const LFM3AudioWant& want) = 0;
};

}  // namespace sonarelle
