// model-run, run as a process on a model the builder writes.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "ModelRuntime/Builder/ModelBuilder.h"

namespace {

using namespace platform::mil;

// `status` is the exit code, or -1 when the process could not be started or did not exit by
// itself. `output` holds stdout and stderr together.
struct ProcessResult {
  int status;
  std::string output;
};

// The command goes through the shell, which splits `arguments` at spaces, so the paths in it must
// hold no spaces or shell characters.
ProcessResult run(const std::string& arguments) {
  std::string command = std::string(MODEL_RUN_PATH) + " " + arguments + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ProcessResult r{-1, ""};
  if (!pipe) return r;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) r.output += buffer;
  // The output has been read to its end by now, so pclose only waits for the process. A process
  // ended by a signal has no exit code and gives -1, which no test can mistake for 1 or 2.
  int status = ::pclose(pipe);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

class ModelRunTests : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique name over the six X characters, so it needs a string it can
    // change.
    std::string pattern = (std::filesystem::temp_directory_path() / "model-run-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    ModelBuilder builder;
    builder.setUserDefined("purpose", "test");
    // `main` computes 2x + 1 and `half` computes 0.5x + 1. On zero inputs both give 1 everywhere,
    // so only other inputs tell them apart.
    for (const char* name : {"main", "half"}) {
      auto& f = builder.function(name);
      auto x = f.input("x", DataType::fp32, {2, 3});
      Tensor scale = Tensor::scalarFloat(std::string(name) == "main" ? 2.0f : 0.5f);
      f.output(f.op("add", {{"x", f.op("mul", {{"x", x}, {"y", f.constant(scale)}})}, {"y", f.scalar(1.0f)}}), "y");
    }
    model_ = builder.write(dir_ + "/Tiny.mlmodelc");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_, model_;
};

TEST_F(ModelRunTests, DescribesRunsAndSummarisesOutputs) {
  ProcessResult r = run(model_ + " --repeat 3 --threads 2");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("Function: main (program functions: main half)"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("  x  Float32 [2, 3]"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("purpose: test"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("  y  shape [2, 3]  Float32  min 1  max 1  mean 1"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Median time per prediction:"), std::string::npos) << r.output;

  // Random inputs spread the output around 1, so the line that zero inputs give must not appear.
  ProcessResult random = run(model_ + " --function half --inputs random");
  EXPECT_EQ(random.status, 0) << random.output;
  EXPECT_NE(random.output.find("Function: half"), std::string::npos);
  EXPECT_EQ(random.output.find("min 1  max 1"), std::string::npos) << random.output;
}

TEST_F(ModelRunTests, ReportsBadModelsAndBadArguments) {
  ProcessResult missing = run(dir_ + "/None.mlmodelc");
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.output.find("does not exist"), std::string::npos) << missing.output;
  ProcessResult function = run(model_ + " --function other");
  EXPECT_EQ(function.status, 1);
  EXPECT_NE(function.output.find("'other'"), std::string::npos) << function.output;
  // A program altered by hand to declare an input of 2^64 elements.
  {
    std::ifstream in(model_ + "/model.mil");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string declared = "tensor<fp32, [2, 3]> x";
    // If the declaration is not found, replace throws and the test fails instead of running an
    // unaltered model. 2^32 times 2^32 is 2^64, which wraps to 0 in a 64-bit product.
    text.replace(text.find(declared), declared.size(), "tensor<fp32, [4294967296, 4294967296]> x");
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // next run reads it.
    std::ofstream(model_ + "/model.mil", std::ios::trunc) << text;
  }
  ProcessResult altered = run(model_);
  EXPECT_EQ(altered.status, 1);
  // Compares the whole output, so no part of the description may be printed before the error.
  EXPECT_EQ(altered.output, "model-run: Invalid model: model.mil:3: 'x' (tensor<fp32, [4294967296, 4294967296]>): a tensor of shape "
                            "[4294967296, 4294967296] would take more than 2^40 bytes\n");
  // These command lines are refused before any model is loaded, so the altered model on disk does
  // not matter here.
  EXPECT_EQ(run(model_ + " --inputs ones").status, 2);
  EXPECT_EQ(run(model_ + " --threads 0").status, 2);
  EXPECT_EQ(run("").status, 2);
}

}  // namespace
