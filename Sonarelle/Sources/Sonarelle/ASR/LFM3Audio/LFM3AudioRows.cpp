/*
 * Wraps the three kinds of feed in one variant and turns any of them into embedding rows in a
 * caller's buffer. The factories move their arguments in, rowCount tells how many rows there are,
 * and fill writes them batch by batch. In a mixed feed, fill counts the used audio rows across
 * calls, so batches must be asked for once each, in ascending order, with a fresh filler for each
 * feed.
 */
#include "ASR/LFM3Audio/LFM3AudioRows.h"

#include <algorithm>
#include <utility>

#include "ASR/LFM3Audio/LFM3AudioEmbeddingTable.h"
#include "ASR/LFM3Audio/LFM3AudioError.h"

namespace sonarelle {

LFM3AudioRows LFM3AudioRows::tokens(std::vector<std::int32_t> ids) {
  return {Tokens{std::move(ids)}};
}

LFM3AudioRows LFM3AudioRows::embeddings(std::vector<std::uint16_t> values) {
  return {Embeddings{std::move(values)}};
}

LFM3AudioRows LFM3AudioRows::mixed(std::vector<std::int32_t> tokens,
                                   std::vector<std::uint16_t> audio, std::int32_t placeholder) {
  return {Mixed{std::move(tokens), std::move(audio), placeholder}};
}

std::size_t LFM3AudioRows::rowCount(std::size_t hidden) const {
  if (const auto* t = std::get_if<Tokens>(&value)) return t->ids.size();
  // Whole rows only: 5000 values with hidden 2048 count as 2 rows, and the 904 values left over
  // are ignored.
  if (const auto* e = std::get_if<Embeddings>(&value)) return e->values.size() / hidden;
  return std::get<Mixed>(value).tokens.size();
}

LFM3AudioRowFiller::LFM3AudioRowFiller(const LFM3AudioRows& rows,
                                       const LFM3AudioEmbeddingTable& table)
    : rows_(rows), table_(table) {}

void LFM3AudioRowFiller::fill(std::size_t first, std::size_t count, std::uint16_t* destination) {
  const auto width = static_cast<std::size_t>(table_.hidden);
  if (const auto* t = std::get_if<LFM3AudioRows::Tokens>(&rows_.value)) {
    for (std::size_t r = 0; r < count; ++r) table_.gather(t->ids.at(first + r), destination + r * width);
    return;
  }
  if (const auto* e = std::get_if<LFM3AudioRows::Embeddings>(&rows_.value)) {
    if (e->values.size() < width * (first + count)) {
      throw LFM3AudioError::processingFailed("row overflow");
    }
    std::copy_n(e->values.data() + first * width, count * width, destination);
    return;
  }
  const auto& m = std::get<LFM3AudioRows::Mixed>(rows_.value);
  for (std::size_t r = 0; r < count; ++r) {
    const std::int32_t id = m.tokens.at(first + r);
    if (id != m.placeholder) {
      table_.gather(id, destination + r * width);
      continue;
    }
    // Tested before the copy, since audio may hold fewer rows than there are placeholders. Audio
    // rows left over at the end raise no error.
    if (m.audio.size() < width * (audioUsed_ + 1)) {
      throw LFM3AudioError::processingFailed("more placeholders than audio rows");
    }
    std::copy_n(m.audio.data() + audioUsed_ * width, width, destination + r * width);
    ++audioUsed_;
  }
}

}  // namespace sonarelle
