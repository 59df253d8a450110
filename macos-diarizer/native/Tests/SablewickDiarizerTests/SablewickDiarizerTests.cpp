#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "DiarizerDemoModels.h"
#include "Foundation/Data.h"
#include "Foundation/FileWriting.h"
#include "ScenarioTestSupport/Program.h"
#include "TemporaryDirectory.h"

namespace {

namespace fs = std::filesystem;
using platform::testing::ProgramResult;
using platform::testing::runProgram;

const std::string kDiarizer = SABLEWICK_DIARIZER_FAKE_PIPELINE;
const std::string kUsage = "{\"error\":\"usage_invalid\"}\n";

unsigned permissionsOf(const fs::path& path) {
  struct stat status {};
  ::stat(path.c_str(), &status);
  return status.st_mode & 07777;
}

std::string contentsOf(const fs::path& path) {
  return std::string(platform::Data::contentsOf(path).view());
}

class SablewickDiarizerTests : public ::testing::Test {
 protected:
  // One demo models directory serves every test; each test copies it when it changes it.
  static void SetUpTestSuite() {
    shared_ = std::make_unique<platform::testing::TemporaryDirectory>();
    sablewick::demo::writeDiarizerDemoModels(*shared_ / "models");
  }
  static void TearDownTestSuite() { shared_.reset(); }

  static fs::path models() { return *shared_ / "models"; }

  fs::path copyOfModels() {
    fs::copy(models(), directory_ / "models", fs::copy_options::recursive);
    return directory_ / "models";
  }

  // An input that scripts the stand-in pipeline.
  fs::path script(const std::string& json) {
    platform::writeAtomically(directory_ / "input.json", json);
    return directory_ / "input.json";
  }

  ProgramResult diarize(const fs::path& input, const fs::path& output, const fs::path& models,
                        std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments = {"diarize", "--input", input.string(), "--output",
                                          output.string(), "--models", models.string()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return runProgram(kDiarizer, arguments);
  }

  void expectFailure(const ProgramResult& result, int status, const std::string& code) {
    EXPECT_EQ(result.status, status);
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_EQ(result.standardError, "{\"error\":\"" + code + "\"}\n");
  }

  static std::unique_ptr<platform::testing::TemporaryDirectory> shared_;
  platform::testing::TemporaryDirectory directory_;
};

std::unique_ptr<platform::testing::TemporaryDirectory> SablewickDiarizerTests::shared_;

TEST_F(SablewickDiarizerTests, EveryBrokenArgumentRuleExitsWith64AndTheUsageLine) {
  const std::vector<std::string> paths = {"--input", "a.wav", "--output", "o.json", "--models", "m"};
  auto with = [&](std::vector<std::string> head, std::vector<std::string> tail = {}) {
    head.insert(head.end(), paths.begin(), paths.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const std::vector<std::vector<std::string>> rows = {
      {},
      {"diarize"},
      with({"Diarize"}),
      with({"DIARIZE"}),
      with({"transcribe"}),
      with({"diarize"}, {"--input", "a.wav"}),  // repeated with the same value
      with({"diarize"}, {"--max-speakers"}),    // a flag at the end
      with({"diarize"}, {"--max-speakers", ""}),
      with({"diarize"}, {"extra"}),
      with({"diarize"}, {"--speakers", "2"}),
      {"diarize", "--input=a.wav", "--output", "o.json", "--models", "m"},
      {"diarize", "--input", "a.wav", "--output", "o.json"},
      {"diarize", "--input", "", "--output", "o.json", "--models", "m"},
      with({"diarize"}, {"--max-speakers", "0"}),
      with({"diarize"}, {"--max-speakers", "51"}),
      with({"diarize"}, {"--max-speakers", "-3"}),
      with({"diarize"}, {"--max-speakers", "two"}),
      with({"diarize"}, {"--max-speakers", "2.5"}),
      with({"diarize"}, {"--max-speakers", " 2"}),
      with({"diarize"}, {"--max-speakers", "+"}),
      with({"diarize"}, {"--max-speakers", "99999999999999999999"}),
  };
  for (const std::vector<std::string>& arguments : rows) {
    std::string trace;
    for (const std::string& argument : arguments) trace += "[" + argument + "]";
    SCOPED_TRACE(trace);
    const ProgramResult result = runProgram(kDiarizer, arguments);
    EXPECT_EQ(result.status, 64);
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_EQ(result.standardError, kUsage);
  }
}

TEST_F(SablewickDiarizerTests, SuccessPrintsOneLineWhileThePipelineChattersAndWritesAPrivateFile) {
  const fs::path output = directory_ / "segments.json";
  platform::writeAtomically(output, "an older result", 0644);
  const fs::path input = script(R"({"segments":[["S2",2.0,3.5],["S1",0.0,1.5],["S2",-1.0,0.5]]})");

  const ProgramResult result = diarize(input, output, models(), {"--max-speakers", "+7"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.standardOutput, "{\"status\":\"ok\",\"segments\":2}\n");
  EXPECT_EQ(result.standardError, "");
  EXPECT_EQ(contentsOf(output),
            R"({"segments":[{"clusterId":"c1","startMs":0,"endMs":1500},)"
            R"({"clusterId":"c2","startMs":2000,"endMs":3500}],)"
            R"("modelId":"sonarelle-ee78635d\/speaker-diarization"})");
  EXPECT_EQ(permissionsOf(output), 0600u);
}

TEST_F(SablewickDiarizerTests, NoRowsStillSucceedsWithAnEmptyList) {
  const fs::path output = directory_ / "segments.json";
  const ProgramResult result = diarize(script(R"({"segments":[["S1",1.0,1.0004]]})"), output,
                                       models(), {"--max-speakers", "050"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.standardOutput, "{\"status\":\"ok\",\"segments\":0}\n");
  EXPECT_EQ(result.standardError, "");
  EXPECT_EQ(contentsOf(output),
            R"({"segments":[],"modelId":"sonarelle-ee78635d\/speaker-diarization"})");
}

TEST_F(SablewickDiarizerTests, TheModelsDirectoryDecidesBeforeTheInputIsLookedAt) {
  const fs::path output = directory_ / "segments.json";
  const fs::path input = script(R"({"segments":[]})");
  fs::create_directory(directory_ / "empty");
  expectFailure(diarize(input, output, directory_ / "empty"), 65, "models_missing");
  expectFailure(diarize(directory_ / "absent.wav", output, directory_ / "absent"), 65,
                "models_missing");
  expectFailure(diarize(directory_ / "absent.wav", output, models()), 66, "input_unreadable");
  // A readable directory passes the input check; the stand-in then fails to read it as a script.
  expectFailure(diarize(directory_.path(), output, models()), 70, "diarization_failed");
  EXPECT_FALSE(fs::exists(output));
}

TEST_F(SablewickDiarizerTests, ModelsDirectoryCasesExitWith65OrRun) {
  struct Row {
    const char* name;
    std::string parameters;       // the PLDA parameters file; empty: removed
    const char* plainFileModels;  // every model replaced by an empty plain file when set
    int status;
  };
  const std::vector<Row> rows = {
      {"psi of 4 bytes", R"({"tensors":{"psi":{"data_base64":"AACAPw=="}}})", nullptr, 0},
      {"psi split over lines", R"({"tensors":{"psi":{"data_base64":"AA\nCA\r\nPw=="}}})", nullptr, 0},
      {"psi of 6 bytes", R"({"tensors":{"psi":{"data_base64":"AACAPwAA"}}})", nullptr, 65},
      {"only the parameters file missing", "", nullptr, 65},
      {"plain files named like models", R"({"tensors":{"psi":{"data_base64":"AACAPw=="}}})", "yes", 65},
  };
  const fs::path input = script(R"({"segments":[["S1",0.0,1.0]]})");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(directory_ / "models");
    const fs::path directory = copyOfModels();
    fs::remove(directory / "plda-parameters.json");
    if (!row.parameters.empty()) platform::writeAtomically(directory / "plda-parameters.json", row.parameters);
    if (row.plainFileModels) {
      for (const char* name : {"Segmentation.mlmodelc", "FBank.mlmodelc", "Embedding.mlmodelc",
                               "PldaRho.mlmodelc"}) {
        fs::remove_all(directory / name);
        platform::writeAtomically(directory / name, "");
      }
    }
    const ProgramResult result = diarize(input, directory_ / "segments.json", directory);
    if (row.status == 0) {
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(result.standardOutput, "{\"status\":\"ok\",\"segments\":1}\n");
      EXPECT_EQ(result.standardError, "");
    } else {
      expectFailure(result, 65, "models_missing");
    }
  }
}

TEST_F(SablewickDiarizerTests, AFailedRunLeavesTheOutputAlone) {
  const fs::path output = directory_ / "segments.json";
  platform::writeAtomically(output, "an older result", 0644);
  expectFailure(diarize(script(R"({"fail":true})"), output, models()), 70, "diarization_failed");
  EXPECT_EQ(contentsOf(output), "an older result");
  EXPECT_EQ(permissionsOf(output), 0644u);

  expectFailure(diarize(script(R"({"segments":[["S1",0.0,1.0]]})"), directory_ / "absent" / "o.json",
                        models()),
                73, "output_failed");
  EXPECT_FALSE(fs::exists(directory_ / "absent"));
}

}  // namespace
