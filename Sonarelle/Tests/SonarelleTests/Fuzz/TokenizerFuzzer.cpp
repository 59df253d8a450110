// The tokenizers, each loaded from a file and then used on a short text the way its engine does.
// An input after the selector is the file, then optionally a NUL byte and the text to encode
// (whose bytes also serve as the ids to decode).
//   '0' the CTC models' BPE tokenizer.json, '1' the same through the spotting tokenizer
//   '2' the streaming transducers' vocabulary, '3' the multilingual one with language tags
//   '4' the LFM3 byte-level tokenizer
#include <cstddef>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ASR/LFM3Audio/LFM3AudioTokenizer.h"
#include "ASR/Parakeet/SlidingWindow/CTC/BpeTokenizer.h"
#include "ASR/Parakeet/SlidingWindow/CTC/CtcTokenizer.h"
#include "ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualTokenizer.h"
#include "ASR/Parakeet/Streaming/Tokenizer.h"
#include "Foundation/Error.h"
#include "FuzzReaderInput.h"
#include "Logging/LogCapture.h"

using namespace sonarelle;
using namespace sonarelle::fuzzing;

namespace {

constexpr std::string_view kDefaultText = "Hello w\xC3\xB6rld 123, <|en|> \xE2\x96\x81x's";

// The ids a decoder is given: the text's bytes, and a few beyond any vocabulary.
std::vector<std::int64_t> idsOf(std::string_view text) {
  std::vector<std::int64_t> ids(text.begin(), text.end());
  ids.push_back(-1);
  ids.push_back(std::numeric_limits<std::int32_t>::max());
  ids.push_back(std::numeric_limits<std::int64_t>::min());
  return ids;
}

std::vector<int> intIdsOf(std::string_view text) {
  std::vector<int> ids(text.begin(), text.end());
  ids.push_back(-1);
  ids.push_back(std::numeric_limits<int>::max());
  return ids;
}

// An id the encoder may give: a piece's, an added token's, or 0 for a piece in neither table.
bool isKnownId(const BpeTokenizer& tokenizer, int id) {
  if (id == 0) return true;
  for (const auto* table : {&tokenizer.vocab(), &tokenizer.addedTokens()}) {
    for (const auto& [piece, known] : *table) {
      if (known == id) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return readSelected(data, size, 5, [](const ReaderInput& input) {
    const auto [file, text] = splitAtNul(input.bytes, kDefaultText);
    switch (input.reader) {
      case 0: {
        writeScratchFile("bpe/tokenizer.json", file);
        const auto tokenizer = BpeTokenizer::load(scratchDirectory() / "bpe");
        for (const bool boundary : {true, false}) {
          for (const int id : tokenizer->encode(text, true, boundary))
            check(isKnownId(*tokenizer, id));
        }
        break;
      }
      case 1: {
        writeScratchFile("ctc/tokenizer.json", file);
        (void)CtcTokenizer::load(scratchDirectory() / "ctc")->encodeVariants(text);
        break;
      }
      case 2: {
        const Tokenizer tokenizer(writeScratchFile("streaming/vocab.json", file));
        (void)tokenizer.decode(std::span<const std::int64_t>(idsOf(text)));
        (void)tokenizer.decode(std::span<const int>(intIdsOf(text)));
        break;
      }
      case 3: {
        std::set<std::int64_t> tags;
        for (const char c : text.substr(0, 4)) tags.insert(static_cast<unsigned char>(c) % 16);
        const NemotronMultilingualTokenizer tokenizer(
            writeScratchFile("multilingual/vocab.json", file), tags);
        (void)tokenizer.decode(std::span<const int>(intIdsOf(text)));
        (void)tokenizer.langTagTokenId("en");
        break;
      }
      default: {
        LFM3AudioTokenizer tokenizer(writeScratchFile("lfm3/tokenizer.json", file));
        const std::vector<std::int32_t> ids = tokenizer.encode(text);
        (void)tokenizer.decode(ids, true);
        (void)tokenizer.decode(ids, false);
        std::vector<std::int32_t> others(text.begin(), text.end());
        others.push_back(-1);
        (void)tokenizer.decode(others, false);
        break;
      }
    }
  });
}
