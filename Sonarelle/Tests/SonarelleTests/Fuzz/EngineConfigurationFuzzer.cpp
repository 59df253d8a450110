// The configuration files and declared geometries of the engines, each through the reader the
// engine calls, and then the checks the engine makes before it trusts the values.
//   '0' metadata.json of the streaming Nemotron recogniser
//   '1' metadata.json of the multilingual one (read, checked, prompts looked up)
//   '2' the LS-EEND geometry a model declares (the text of its "config" metadata entry)
//   '3' the Sortformer geometry a model declares ("key=value" lines of its metadata)
//   '4' the Nemotron 3 weights marker, then its silence embedding beside a fixture model
//   '5' the LFM3 pack config.json
//   '6' plda-parameters.json of the offline diarizer
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ASR/LFM3Audio/LFM3AudioPackConfig.h"
#include "ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualStreamingConfig.h"
#include "ASR/Parakeet/Streaming/Nemotron/NemotronStreamingConfig.h"
#include "Diarizer/LS-EEND/LSEENDModel.h"
#include "Diarizer/Nemotron3/Nemotron3Models.h"
#include "Diarizer/Offline/Core/OfflineDiarizerModels.h"
#include "Diarizer/Sortformer/SortformerModels.h"
#include "Foundation/Error.h"
#include "FuzzReaderInput.h"
#include "Logging/LogCapture.h"
#include "ModelNames/DiarizerModelNames.h"
#include "ModelRuntimeTestSupport/MLModelDouble.h"
#include "Nemotron3Fixtures.h"

using namespace sonarelle;
using namespace sonarelle::fuzzing;
namespace fs = std::filesystem;

namespace {

std::shared_ptr<platform::MLModel> modelDeclaring(std::map<std::string, std::string> metadata) {
  platform::MLModelDescription description;
  description.metadata.creatorDefined = std::move(metadata);
  return std::make_shared<platform::MLModelDouble>(description);
}

std::map<std::string, std::string> keyValueLines(std::string_view text) {
  std::map<std::string, std::string> entries;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    const std::size_t equals = line.find('=');
    if (equals != std::string_view::npos) {
      entries[std::string(line.substr(0, equals))] = std::string(line.substr(equals + 1));
    }
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return entries;
}

// A folder holding the Nemotron 3 fixture model, written once; inputs replace its embedding.
const fs::path& nemotron3Folder() {
  static const fs::path folder = [] {
    const fs::path f = scratchDirectory() / "nemotron3";
    fs::create_directories(f);
    const Nemotron3Config config = testing::nemotron3FixtureConfig();
    testing::writeNemotron3MonolithicModel(f / config.modelFileName, config);
    return f;
  }();
  return folder;
}

void readNemotron3Files(std::string_view bytes) {
  const auto [marker, embedding] = splitAtNul(bytes, "");
  writeScratchFile("nemotron3-marker/" + std::string(ModelNames::Nemotron3::weightsVersionFile),
                   marker);
  Nemotron3Models::discardStaleCache(scratchDirectory() / "nemotron3-marker");
  const fs::path& folder = nemotron3Folder();
  writeFile(folder / std::string(ModelNames::Nemotron3::silenceEmbeddingFile), embedding);
  (void)Nemotron3Models::load(testing::nemotron3FixtureConfig(), folder,
                              platform::MLComputeUnits::cpuOnly);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return readSelected(data, size, 7, [](const ReaderInput& input) {
    switch (input.reader) {
      case 0:
        (void)NemotronStreamingConfig::fromMetadataFile(
            writeScratchFile("metadata.json", input.bytes));
        break;
      case 1: {
        const NemotronMultilingualStreamingConfig config =
            NemotronMultilingualStreamingConfig::fromMetadataFile(
                writeScratchFile("metadata.json", input.bytes));
        config.checkUsable();
        (void)config.chunkSamples();
        for (const char* language : {"", "en", "fr_CA", "PT-br", "zz"})
          (void)config.promptId(language);
        (void)config.promptId(std::nullopt);
        break;
      }
      case 2: {
        const LSEENDModel model(modelDeclaring({{"config", std::string(input.bytes)}}));
        (void)model.metadata().melFrames();
        (void)model.metadata().nFFT();
        (void)model.metadata().headDim();
        break;
      }
      case 3: {
        const SortformerModels models(SortformerConfig::default_(),
                                      modelDeclaring(keyValueLines(input.bytes)), 0);
        (void)models.embeddedConfig();
        break;
      }
      case 4:
        readNemotron3Files(input.bytes);
        break;
      case 5: {
        const LFM3AudioPackConfig config =
            LFM3AudioPackConfig::load(writeScratchFile("lfm3/assets/config.json", input.bytes));
        (void)config.callPlans();
        for (const auto& stage : config.stages) (void)LFM3AudioPackConfig::modelName(stage.package);
        break;
      }
      default:
        writeScratchFile("plda/plda-parameters.json", input.bytes);
        (void)OfflineDiarizerModels::loadPLDAPsi(scratchDirectory() / "plda");
        break;
    }
  });
}
