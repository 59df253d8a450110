/*
 * Writes a tiny doubling model to disk, loads it through the package loader and runs one
 * prediction to prove that the loaded model works. The fixture points TMPDIR at an empty scratch
 * directory, so a compiled copy left there by the loader shows up as an entry. The tests cover a
 * package, a compiled directory, a lookup by base name in a folder that holds one form, both or
 * neither, and loads that throw.
 */
#include "Shared/ModelPackageLoader.h"

#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "ModelRuntime/Builder/ModelBuilder.h"
#include "ModelRuntime/MLDictionaryFeatureProvider.h"
#include "ModelRuntime/MLModelError.h"
#include "ModelRuntime/MLMultiArray.h"
#include "ScopedEnvironment.h"
#include "TemporaryDirectory.h"

namespace {

namespace fs = std::filesystem;
namespace loader = sonarelle::ModelPackageLoader;
using platform::mil::DataType;

// y = 2x over four values.
platform::mil::ModelBuilder doubler() {
  platform::mil::ModelBuilder builder;
  auto& f = builder.function();
  auto x = f.input("x", DataType::fp32, {1, 4});
  f.output(f.op("mul", {{"x", x}, {"y", f.scalar(2.0f)}}), "y");
  return builder;
}

// Feeds 1.5 in all four places, so a working model gives 3.0. Both values are exact in binary,
// which lets the callers compare with EXPECT_EQ.
double firstOutput(platform::MLModel& model) {
  auto x = platform::MLMultiArray::make({1, 4}, platform::MLMultiArrayDataType::float32);
  for (int i = 0; i < 4; ++i) (*x)[i] = 1.5;
  auto output = model.prediction(platform::MLDictionaryFeatureProvider({{"x", platform::MLFeatureValue(x)}}));
  return (*output->featureValue("y")->multiArrayValue())[0];
}

std::vector<fs::path> entries(const fs::path& directory) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(directory)) found.push_back(entry.path().filename());
  return found;
}

class ModelPackageLoaderTests : public ::testing::Test {
 protected:
  void SetUp() override { environment_.set("TMPDIR", scratch_.path().string()); }

  platform::testing::TemporaryDirectory models_;
  platform::testing::TemporaryDirectory scratch_;
  // Members are destroyed in reverse order, so this goes before the directory that its variable
  // points to.
  sonarelle::testing::ScopedEnvironment environment_;
};

TEST_F(ModelPackageLoaderTests, APackageIsCompiledLoadedAndItsCompiledCopyRemoved) {
  const fs::path package = doubler().writePackage((models_ / "Doubler.mlpackage").string());
  // The second spelling ends in a slash, which gives the path an empty filename; it must load the
  // same package.
  for (const fs::path& path : {package, fs::path(package.string() + "/")}) {
    SCOPED_TRACE(path);
    std::shared_ptr<platform::MLModel> model = loader::load(path, {});
    // The weights stay mapped after the compiled directory is gone.
    EXPECT_EQ(firstOutput(*model), 3.0);
    EXPECT_TRUE(entries(scratch_.path()).empty());
    // The package's own folder must hold nothing new either, so the compiled copy may not be left
    // beside the source.
    EXPECT_EQ(entries(models_.path()), std::vector<fs::path>{"Doubler.mlpackage"});
  }
}

TEST_F(ModelPackageLoaderTests, ACompiledDirectoryLoadsAsItIsAndIsPreferredToAPackage) {
  doubler().write((models_ / "Doubler.mlmodelc").string());
  // A broken package beside it: choosing it would fail.
  fs::create_directories(models_ / "Doubler.mlpackage");
  EXPECT_EQ(firstOutput(*loader::load(models_ / "Doubler.mlmodelc", {})), 3.0);
  EXPECT_EQ(firstOutput(*loader::loadCompiledOrPackage(models_.path(), "Doubler", {})), 3.0);
  EXPECT_TRUE(entries(scratch_.path()).empty());
  // A name with neither form beside it gives a null pointer, not an exception.
  EXPECT_EQ(loader::loadCompiledOrPackage(models_.path(), "Missing", {}), nullptr);
}

TEST_F(ModelPackageLoaderTests, OnlyAPackageIsCompiledFromTheDirectory) {
  doubler().writePackage((models_ / "Doubler.mlpackage").string());
  EXPECT_EQ(firstOutput(*loader::loadCompiledOrPackage(models_.path(), "Doubler", {})), 3.0);
  EXPECT_TRUE(entries(scratch_.path()).empty());
}

TEST_F(ModelPackageLoaderTests, FailuresPassThroughAndLeaveNothingCompiled) {
  // The package is an empty directory, so this load has nothing to compile and must throw.
  fs::create_directories(models_ / "Broken.mlpackage");
  EXPECT_THROW(loader::load(models_ / "Broken.mlpackage", {}), platform::MLModelError);
  // Compiles, then the load fails: the configuration names a function the program lacks.
  const fs::path package = doubler().writePackage((models_ / "Doubler.mlpackage").string());
  platform::MLModelConfiguration configuration;
  configuration.functionName = "absent";
  EXPECT_THROW(loader::compileAndLoad(package, configuration), platform::Error);
  EXPECT_TRUE(entries(scratch_.path()).empty());
}

}  // namespace
