// The vocabulary files of the recognisers and the custom vocabularies of vocabulary boosting,
// each through the loader the engines call.
//   '0' vocab.json of the CTC and non-autoregressive recognisers (parsed either way, then read
//       from a file)
//   '1' the transducers' vocabulary file
//   '2' the Cohere recogniser's vocab.json, loaded beside fixture models
//   '3' a JSON custom vocabulary, '4' a simple-text one, '5' either, as the file decides
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "ASR/Cohere/CoherePipeline.h"
#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.h"
#include "ASR/Parakeet/SlidingWindow/TDT/AsrModels.h"
#include "ASR/Shared/VocabularyJson.h"
#include "CohereFixtures.h"
#include "Foundation/Error.h"
#include "FuzzReaderInput.h"
#include "Logging/LogCapture.h"

using namespace sonarelle;
using namespace sonarelle::fuzzing;

namespace {

// The encoder and decoder the Cohere loader reads before it reaches the vocabulary, written once.
const std::filesystem::path& cohereModels() {
  static const std::filesystem::path directory = [] {
    const std::filesystem::path d = scratchDirectory() / "cohere";
    std::filesystem::create_directories(d);
    testing::writeFixtureEncoder(d);
    testing::writeFixtureDecoder(d, testing::FixtureDecoder{});
    return d;
  }();
  return directory;
}

void readCustomVocabulary(const CustomVocabularyContext& context) {
  for (const CustomVocabularyTerm& term : context.terms) check(!term.text().empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return readSelected(data, size, 6, [](const ReaderInput& input) {
    switch (input.reader) {
      case 0: {
        const std::optional<VocabularyJson::Vocabulary> parsed = VocabularyJson::parse(input.bytes);
        // The keyword spotter's strictness only ever refuses more.
        const VocabularyJson::Parsed strict = VocabularyJson::parseWithRefusal(
            input.bytes, VocabularyJson::Strictness::nonEmptyObject);
        check(!strict.vocabulary || (!strict.vocabulary->empty() && strict.vocabulary == parsed));
        check(parsed || strict.refusal == VocabularyJson::parseWithRefusal(
                            input.bytes, VocabularyJson::Strictness::eitherForm).refusal);
        try {
          check(VocabularyJson::read(writeScratchFile("vocab.json", input.bytes)) == parsed);
        } catch (const platform::Error&) {
          check(!parsed);
        }
        break;
      }
      case 1:
        (void)AsrModels::parseVocabulary(writeScratchFile("parakeet_vocab.json", input.bytes));
        break;
      case 2: {
        const std::filesystem::path& models = cohereModels();
        const std::filesystem::path vocabulary =
            writeScratchFile("cohere-vocab/vocab.json", input.bytes);
        (void)CoherePipeline::loadModels(models, models, vocabulary.parent_path(),
                                         CoherePipeline::DecoderVariant::v3,
                                         platform::MLComputeUnits::cpuOnly);
        break;
      }
      case 3:
        readCustomVocabulary(
            CustomVocabularyContext::load(writeScratchFile("custom.json", input.bytes)));
        break;
      case 4:
        readCustomVocabulary(CustomVocabularyContext::loadFromSimpleFormat(
            writeScratchFile("custom.txt", input.bytes)));
        break;
      default:
        readCustomVocabulary(CustomVocabularyContext::loadVocabularyFile(
            writeScratchFile("custom.vocab", input.bytes)));
        break;
    }
  });
}
