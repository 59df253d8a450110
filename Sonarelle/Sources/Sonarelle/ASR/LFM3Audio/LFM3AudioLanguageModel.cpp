/*
 * Builds the two feed requests: a token choice with barred ids, or a hidden vector.
 */
#include "ASR/LFM3Audio/LFM3AudioLanguageModel.h"

#include <utility>

namespace sonarelle {

LFM3AudioWant LFM3AudioWant::token(std::set<std::int32_t> suppress) {
  return {Token{std::move(suppress)}};
}

LFM3AudioWant LFM3AudioWant::hidden() { return {Hidden{}}; }

}  // namespace sonarelle
