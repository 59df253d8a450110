/*
 * Checks how a models directory is inspected and then loaded, using real files in temporary
 * directories. The lookup only reports which required names are absent, so placeholders are enough
 * for its test. The loading tests start from a full set of demo models, write their own parameters
 * file over the demo's and then either read the result or expect a refusal. Each test or table row
 * gets a fresh directory, so no case depends on what another left behind.
 */
#include "SablewickDiarizerCore/DiarizerModelFiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "DiarizerDemoModels.h"
#include "Foundation/FileWriting.h"
#include "Foundation/URL.h"
#include "ModelRuntime/MLModelConfiguration.h"
#include "SablewickDiarizerCore/DiarizerFailure.h"
#include "TemporaryDirectory.h"

namespace {

namespace DiarizerModelFiles = sablewick::DiarizerModelFiles;
namespace fs = std::filesystem;

platform::URL directoryURL(const fs::path& path) { return platform::URL::fileURL(path, true); }

// The argument goes in verbatim between the braces, so it may hold several members: "a":1,"b":2
// becomes {"tensors":{"a":1,"b":2}}.
std::string parameters(const std::string& tensors) { return R"({"tensors":{)" + tensors + "}}"; }

TEST(DiarizerModelFilesTests, MissingListsAbsentEntriesInCheckingOrder) {
  const std::vector<std::string> all(DiarizerModelFiles::required().begin(),
                                     DiarizerModelFiles::required().end());
  // Vector equality also fixes the order. It is an assertion because the names in this list become
  // the files created below.
  ASSERT_EQ(all, (std::vector<std::string>{"Segmentation.mlmodelc", "FBank.mlmodelc",
                                           "Embedding.mlmodelc", "PldaRho.mlmodelc",
                                           "plda-parameters.json"}));
  platform::testing::TemporaryDirectory directory;
  // A directory that does not exist gives the same answer as an empty one: the full list, not an
  // exception.
  EXPECT_EQ(DiarizerModelFiles::missing(directoryURL(directory / "absent")), all);
  EXPECT_EQ(DiarizerModelFiles::missing(directoryURL(directory.path())), all);

  // Plain files named like models pass: the kind of item is not checked here.
  for (const std::string& name : all) platform::writeAtomically(directory / name, "");
  EXPECT_TRUE(DiarizerModelFiles::missing(directoryURL(directory.path())).empty());

  fs::remove(directory / "plda-parameters.json");
  EXPECT_EQ(DiarizerModelFiles::missing(directoryURL(directory.path())),
            std::vector<std::string>{"plda-parameters.json"});

  fs::remove(directory / "FBank.mlmodelc");
  // The lookup follows links. This one leads nowhere, so its name counts as absent, while the
  // parameters link below leads to an existing file and counts as present.
  fs::create_directory_symlink(directory / "nowhere", directory / "FBank.mlmodelc");
  fs::create_symlink(directory / "Embedding.mlmodelc", directory / "plda-parameters.json");
  EXPECT_EQ(DiarizerModelFiles::missing(directoryURL(directory.path())),
            std::vector<std::string>{"FBank.mlmodelc"});
}

TEST(DiarizerModelFilesTests, LoadReadsTheModelsWithTheirComputeUnitsAndPsi) {
  struct Row {
    const char* name;
    std::string parameters;
    std::vector<double> psi;
  };
  // In the second row the \n and \r\n are JSON escapes, so the decoded text holds real line breaks
  // and a space inside the Base64. They must be skipped to give 1.0 and -1.0. The empty "mu"
  // beside it must not get in the way.
  const std::vector<Row> rows = {
      {"one value", parameters(R"("psi":{"data_base64":"AACAPw=="})"), {1.0}},
      {"split over lines and spaces, other tensors and members beside",
       R"({"version":2,"tensors":{"mu":{"data_base64":"","shape":[0]},)"
       R"("psi":{"data_base64":"AACA\nPwAA gL8=\r\n"}}})",
       {1.0, -1.0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    platform::testing::TemporaryDirectory directory;
    sablewick::demo::writeDiarizerDemoModels(directory.path());
    platform::writeAtomically(directory / "plda-parameters.json", row.parameters);

    const sonarelle::OfflineDiarizerModels models =
        DiarizerModelFiles::load(directoryURL(directory.path()));
    EXPECT_EQ(models.pldaPsi, row.psi);
    // Stops the test here if a model is absent, since the next lines dereference all four
    // pointers.
    ASSERT_TRUE(models.segmentationModel && models.fbankModel && models.embeddingModel &&
                models.pldaRhoModel);
    EXPECT_EQ(models.segmentationModel->configuration().computeUnits, platform::MLComputeUnits::all);
    // The one model kept on the CPU; the other three may use every compute unit.
    EXPECT_EQ(models.fbankModel->configuration().computeUnits, platform::MLComputeUnits::cpuOnly);
    EXPECT_EQ(models.embeddingModel->configuration().computeUnits, platform::MLComputeUnits::all);
    EXPECT_EQ(models.pldaRhoModel->configuration().computeUnits, platform::MLComputeUnits::all);
    EXPECT_GT(models.compilationDuration, 0.0);
  }
}

TEST(DiarizerModelFilesTests, LoadRefusesBadEntriesWithModelsMissing) {
  struct Row {
    const char* name;
    std::string parameters;     // written over the demo's file
    const char* emptyModel;     // replaced by an empty directory, or nothing
    const char* plainFileModel;  // replaced by an empty file, or nothing
  };
  const std::string goodPsi = parameters(R"("psi":{"data_base64":"AACAPw=="})");
  // Each row has one defect: the two model rows carry a good psi, and the others leave the models
  // intact. A good psi is not enough when another tensor lacks its text, although the empty text
  // in the test above is accepted.
  const std::vector<Row> rows = {
      {"a model that is an empty directory", goodPsi, "Embedding.mlmodelc", nullptr},
      {"a model that is a plain file", goodPsi, nullptr, "FBank.mlmodelc"},
      {"6 bytes of psi", parameters(R"("psi":{"data_base64":"AACAPwAA"})"), nullptr, nullptr},
      {"no bytes of psi", parameters(R"("psi":{"data_base64":""})"), nullptr, nullptr},
      {"psi that is NaN", parameters(R"("psi":{"data_base64":"AADAfw=="})"), nullptr, nullptr},
      {"psi that is no Base64", parameters(R"("psi":{"data_base64":"AACAPw="})"), nullptr, nullptr},
      {"no psi", parameters(R"("mu":{"data_base64":"AACAPw=="})"), nullptr, nullptr},
      {"another tensor without text",
       parameters(R"("psi":{"data_base64":"AACAPw=="},"mu":{"shape":[1]})"), nullptr, nullptr},
      {"text that is a number", parameters(R"("psi":{"data_base64":7})"), nullptr, nullptr},
      {"no tensors", R"({"psi":{"data_base64":"AACAPw=="}})", nullptr, nullptr},
      {"not JSON", "tensors", nullptr, nullptr},
      {"an empty file", "", nullptr, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    platform::testing::TemporaryDirectory directory;
    sablewick::demo::writeDiarizerDemoModels(directory.path());
    platform::writeAtomically(directory / "plda-parameters.json", row.parameters);
    if (row.emptyModel) {
      // The whole entry has to go first, because create_directory accepts a directory that already
      // exists and would leave its contents in place.
      fs::remove_all(directory / row.emptyModel);
      fs::create_directory(directory / row.emptyModel);
    }
    if (row.plainFileModel) {
      fs::remove_all(directory / row.plainFileModel);
      platform::writeAtomically(directory / row.plainFileModel, "");
    }
    try {
      DiarizerModelFiles::load(directoryURL(directory.path()));
      // FAIL returns from the test, so the first row that loads ends the loop. A wrong kind below
      // is only recorded and the remaining rows still run.
      FAIL() << "loaded";
    } catch (const sablewick::DiarizerFailure& failure) {
      EXPECT_EQ(failure.kind(), sablewick::DiarizerFailure::Kind::modelsMissing);
    }
  }
}

}  // namespace
