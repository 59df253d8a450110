// LFM3AudioRows is what one feed of a language-model backbone appends: token ids (one
// embedding row each), ready-made Float16 rows, or a prompt of token ids in which each
// placeholder id takes the next audio row. LFM3AudioRowFiller turns them into embedding rows by
// the rule both backbones share. Float16 values are raw IEEE binary16 bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

namespace sonarelle {

struct LFM3AudioEmbeddingTable;

struct LFM3AudioRows {
  struct Tokens {
    std::vector<std::int32_t> ids;  // one row per id, from the embedding table
  };
  struct Embeddings {
    std::vector<std::uint16_t> values;  // row-major; values.size() / H whole rows
  };
  struct Mixed {
    std::vector<std::int32_t> tokens;  // one row per token
    std::vector<std::uint16_t> audio;  // row-major audio rows, taken in order by placeholders
    std::int32_t placeholder = 0;
  };

  std::variant<Tokens, Embeddings, Mixed> value;

  static LFM3AudioRows tokens(std::vector<std::int32_t> ids);
  static LFM3AudioRows embeddings(std::vector<std::uint16_t> values);
  static LFM3AudioRows mixed(std::vector<std::int32_t> tokens, std::vector<std::uint16_t> audio,
                             std::int32_t placeholder);

  // rowCount is the number of rows a feed appends with hidden size `hidden` (≥ 1).
  std::size_t rowCount(std::size_t hidden) const;
};

// LFM3AudioRowFiller fills the rows of one feed batch by batch; `mixed` counts the audio rows it
// has used across all batches of the feed. Holds references: the rows and the table outlive it.
class LFM3AudioRowFiller {
 public:
  LFM3AudioRowFiller(const LFM3AudioRows& rows, const LFM3AudioEmbeddingTable& table);

  // fill writes rows first ..< first + count back to back at `destination` (count × W values, W
  // the table's width). Throws LFM3AudioError.processingFailed "token id <id> out of range",
  // "row overflow" (embeddings short of the batch) or "more placeholders than audio rows"; the
  // rows written before the failing one stay written.
  void fill(std::size_t first, std::size_t count, std::uint16_t* destination);

 private:
  const LFM3AudioRows& rows_;
  const LFM3AudioEmbeddingTable& table_;
  std::size_t audioUsed_ = 0;
};

}  // namespace sonarelle
