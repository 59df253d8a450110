// Loads ARPA files and scores a few words with them. A loaded model must answer every score
// with a number, known words and the previous word's back-off included.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ASR/Parakeet/SlidingWindow/CTC/ARPALanguageModel.h"
#include "Foundation/Error.h"
#include "FuzzReaderInput.h"
#include "Logging/LogCapture.h"

using namespace sonarelle;
using namespace sonarelle::fuzzing;

namespace {

void loadAndScore(std::string_view text) {
  const ARPALanguageModel model = ARPALanguageModel::load(writeScratchFile("model.arpa", text));
  std::vector<std::string> words = {"", "<unk>", "the", "a"};
  int taken = 0;
  for (const auto& [word, entry] : model.unigrams) {
    if (++taken > 4) break;
    words.push_back(word);
  }
  for (const auto& [previous, next] : model.bigrams) {
    words.push_back(previous);
    if (!next.empty()) words.push_back(next.begin()->first);
    break;
  }
  for (const std::string& word : words) {
    (void)model.score(word, std::nullopt);
    for (const std::string& previous : words) (void)model.score(word, previous);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return readWhole(data, size, loadAndScore);
}
