// Loading the forms decision model: from the hub, from a compiled model, and from packages with
// and without symbolic links, whose link-free copies and compiled copies never outlive the load.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

#include "Decision/ZevS1Forms/ZevS1FormsError.h"
#include "Decision/ZevS1Forms/ZevS1FormsManager.h"
#include "Decision/ZevS1Forms/ZevS1FormsPackage.h"
#include "Foundation/Error.h"
#include "Foundation/URL.h"
#include "HubTestCase.h"
#include "ModelNames/AuxiliaryModelNames.h"
#include "ModelRuntime/MLModel.h"
#include "ThrownError.h"
#include "ZevS1FormsFixtures.h"

namespace sonarelle::testing {
namespace {

namespace fs = std::filesystem;
using platform::MLComputeUnits;
using platform::URL;

// The package's one weight file.
fs::path weightFile(const fs::path& package) {
  // A symbolic link in the weight file's place is still found by its name, and the link's own path
  // is returned. The result is an empty path when the package has no such file.
  for (const auto& entry : fs::recursive_directory_iterator(package)) {
    if (entry.path().filename() == "weight.bin") return entry.path();
  }
  return {};
}

// The iterator does not descend into linked directories by default, so a link is reported as an
// entry and a cycle cannot trap the walk. The root itself is not examined.
bool holdsLinks(const fs::path& root) {
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_symlink()) return true;
  }
  return false;
}

std::vector<fs::path> entries(const fs::path& directory) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(directory)) found.push_back(entry.path());
  return found;
}

// Every load here runs with its own temporary directory, which must be empty afterwards: no
// link-free copy and no compiled copy survives a load.
class ZevS1FormsLoadingTests : public HubTestCase {
 protected:
  // Members are initialised before this body runs, so `scratch` is already set. The folder has to
  // exist before a load asks for a temporary directory inside it.
  ZevS1FormsLoadingTests() {
    fs::create_directories(scratch);
    environment.set("TMPDIR", scratch.string());
  }
  // Runs after each test body and before the base class goes, so `temp` still exists. A test that
  // calls prepare() itself has to delete the returned temporary directory, or this check fails.
  ~ZevS1FormsLoadingTests() override { EXPECT_TRUE(entries(scratch).empty()); }

  fs::path package(const std::string& name, FormsVariant variant = FormsVariant::good) {
    return writeFormsModel(temp / "packages" / name, variant, true);
  }
  // A package whose weight file is a link to a copy outside it.
  fs::path packageWithOutsideWeights(const std::string& name, FormsVariant variant = FormsVariant::good) {
    // The weights move out first and the link then takes their old name, so the package looks
    // complete but its weights can be reached just through the link.
    const fs::path made = package(name, variant);
    const fs::path weights = weightFile(made);
    const fs::path outside = temp / "outside" / (name + "-weight.bin");
    fs::create_directories(outside.parent_path());
    fs::rename(weights, outside);
    fs::create_symlink(outside, weights);
    return made;
  }
  static std::string score(ZevS1FormsManager& manager) {
    // The byte matches are 0, 6 and 2, so "no way" wins clearly. A right answer shows that the
    // loaded model still predicts after the load has removed its temporary files.
    return manager.score("no way", {"yes", "no way", "no"}).selectedOption;
  }

  const fs::path scratch = temp / "tmp";
};

TEST_F(ZevS1FormsLoadingTests, APackageWithoutLinksCompilesInPlace) {
  const fs::path made = package("plain.mlpackage");
  // prepare() is called on its own to see its result, which load() does not expose; the load below
  // prepares the package again from the start.
  const ZevS1FormsPackage prepared = ZevS1FormsPackage::prepare(URL::fileURL(made, true));
  EXPECT_EQ(fs::path(prepared.url.path()), made);
  EXPECT_FALSE(prepared.temporaryDirectory.has_value());
  auto manager = ZevS1FormsManager::load(URL::fileURL(made, true), MLComputeUnits::cpuOnly);
  EXPECT_EQ(score(*manager), "no way");
  // The compute units given to load() must reach the model's configuration.
  EXPECT_EQ(manager->model()->configuration().computeUnits, MLComputeUnits::cpuOnly);
}

TEST_F(ZevS1FormsLoadingTests, LinkedContentIsCopiedResolvedAndTheCopyRemoved) {
  const fs::path made = packageWithOutsideWeights("linked.mlpackage");
  const ZevS1FormsPackage prepared = ZevS1FormsPackage::prepare(URL::fileURL(made, true));
  ASSERT_TRUE(prepared.temporaryDirectory.has_value());
  const fs::path copy = prepared.url.path();
  // The layout is TMPDIR, then one folder for this copy, then the package under its own name.
  // Deleting the middle folder therefore removes everything the copy made.
  EXPECT_EQ(copy.parent_path(), fs::path(prepared.temporaryDirectory->path()));
  EXPECT_EQ(copy.parent_path().parent_path(), scratch);
  EXPECT_EQ(copy.filename(), "linked.mlpackage");
  EXPECT_FALSE(holdsLinks(copy));
  // file_size follows links, so this compares the copied weights with the outside file and not
  // with the link.
  EXPECT_EQ(fs::file_size(weightFile(copy)), fs::file_size(weightFile(made)));
  // The caller of prepare() owns this folder. The load below makes a second copy and has to remove
  // that one by itself.
  fs::remove_all(prepared.temporaryDirectory->path());

  auto manager = ZevS1FormsManager::load(URL::fileURL(made, true), MLComputeUnits::cpuAndGPU);
  EXPECT_EQ(score(*manager), "no way");
}

TEST_F(ZevS1FormsLoadingTests, TheCopyIsRemovedWhenCompilingFails) {
  const fs::path made = packageWithOutsideWeights("broken.mlpackage");
  // Just the model specification is spoiled. The linked weights still force a copy, so the failure
  // comes after the copy exists.
  for (const auto& entry : fs::recursive_directory_iterator(made)) {
    if (entry.path().extension() == ".mlmodel") std::ofstream(entry.path(), std::ios::trunc) << "not a model";
  }
  // The compiler's wording is left open and any error will do. That the copy is gone is checked by
  // the fixture's destructor.
  EXPECT_NE(thrownDescription([&] { ZevS1FormsManager::load(URL::fileURL(made, true), MLComputeUnits::cpuOnly); }),
            "no error");
}

TEST_F(ZevS1FormsLoadingTests, ALinkBackToAnEnclosingFolderIsACycle) {
  const fs::path made = package("cycle.mlpackage");
  // The link inside Data points at the package root, so following it would lead through
  // Data/loop/Data/loop without end.
  fs::create_directory_symlink(made, made / "Data" / "loop");
  const std::string cycle = "Invalid ZEV-S1-FORMS model: Package contains a symbolic-link cycle";
  EXPECT_EQ(thrownDescription([&] { ZevS1FormsPackage::prepare(URL::fileURL(made, true)); }), cycle);
  // load() must pass the same message on unchanged, and neither call may leave a partial copy in
  // the temporary directory.
  EXPECT_EQ(thrownDescription([&] { ZevS1FormsManager::load(URL::fileURL(made, true), MLComputeUnits::cpuOnly); }), cycle);
}

TEST_F(ZevS1FormsLoadingTests, LinksInTheOwnPathAreResolvedWithoutCopying) {
  const fs::path made = package("real/parent.mlpackage");
  // The link lies above the package, not inside it, so resolving the URL is enough and the
  // contents need no copy.
  fs::create_directory_symlink(temp / "packages" / "real", temp / "packages" / "linked");
  const URL url = URL::fileURL(temp / "packages" / "linked" / "parent.mlpackage", true);
  const ZevS1FormsPackage prepared = ZevS1FormsPackage::prepare(url);
  // The temporary root may itself run through a link on some systems, so the expected path is
  // resolved in the same way before comparing.
  EXPECT_EQ(fs::path(prepared.url.path()), fs::path(URL::fileURL(made).resolvingSymlinksInPath().path()));
  EXPECT_FALSE(prepared.temporaryDirectory.has_value());
  auto manager = ZevS1FormsManager::load(url, MLComputeUnits::cpuOnly);
  EXPECT_EQ(score(*manager), "no way");
}

TEST_F(ZevS1FormsLoadingTests, ASiblingLinkCopiesThatFoldersContents) {
  const fs::path made = package("sibling.mlpackage");
  // The folder name starts with a dot to show that hidden entries are copied along with the rest.
  fs::create_directories(made / "notes" / ".hidden");
  std::ofstream(made / "notes" / ".hidden" / "a.txt") << "alpha";
  // The target is a sibling and not an enclosing folder, so visiting the same content twice is no
  // cycle and both names get a full copy.
  fs::create_directory_symlink(made / "notes", made / "more-notes");
  const ZevS1FormsPackage prepared = ZevS1FormsPackage::prepare(URL::fileURL(made, true));
  ASSERT_TRUE(prepared.temporaryDirectory.has_value());
  const fs::path copy = prepared.url.path();
  EXPECT_FALSE(holdsLinks(copy));
  EXPECT_EQ(readFile(copy / "notes" / ".hidden" / "a.txt"), "alpha");
  EXPECT_EQ(readFile(copy / "more-notes" / ".hidden" / "a.txt"), "alpha");
  fs::remove_all(prepared.temporaryDirectory->path());
  // A dangling link fails the copy, which takes its folder with it.
  fs::create_symlink(temp / "nowhere", made / "dangling");
  // The exception leaves the caller no package to clean up after, so prepare() has to remove its
  // unfinished folder itself.
  EXPECT_NE(thrownDescription([&] { ZevS1FormsPackage::prepare(URL::fileURL(made, true)); }), "no error");
}

TEST_F(ZevS1FormsLoadingTests, LocalURLsMustNameACompiledModelOrAPackage) {
  const std::string prefix = "Invalid ZEV-S1-FORMS model: ";
  const std::string extension = prefix + "Expected a .mlpackage or .mlmodelc URL";
  // The package is a good one, so the refusal can come just from its name: the extension is
  // matched with its case.
  const fs::path upper = package("UPPER.MLPACKAGE");
  EXPECT_EQ(thrownDescription([&] { ZevS1FormsManager::load(URL::fileURL(upper, true), MLComputeUnits::cpuOnly); }), extension);
  // This file is never created, yet the error is about the extension, so the name is judged before
  // the file is opened.
  EXPECT_EQ(thrownDescription([&] { ZevS1FormsManager::load(URL::fileURL(temp / "weights.bin"), MLComputeUnits::cpuOnly); }),
            extension);
  // The extension is acceptable here, which leaves the URL's scheme as the reason for the refusal.
  EXPECT_EQ(thrownDescription([&] {
              ZevS1FormsManager::load(*URL::fromString("https://example.com/forms.mlpackage"), MLComputeUnits::cpuOnly);
            }),
            prefix + "A local file URL is required");

  const fs::path compiled = writeFormsModel(temp / "compiled" / "forms.mlmodelc");
  auto manager = ZevS1FormsManager::load(URL::fileURL(compiled, true), MLComputeUnits::cpuOnly);
  EXPECT_EQ(score(*manager), "no way");
  // A compiled model skips the package steps but goes through the same check of its inputs and
  // outputs.
  const fs::path bad = writeFormsModel(temp / "compiled" / "bad.mlmodelc", FormsVariant::extraInput);
  EXPECT_EQ(thrownDescription([&] { ZevS1FormsManager::load(URL::fileURL(bad, true), MLComputeUnits::cpuOnly); }),
            prefix + "Unexpected input names");
}

TEST_F(ZevS1FormsLoadingTests, TwoPackageLoadsAtOnceUseSeparateFolders) {
  const fs::path made = packageWithOutsideWeights("shared.mlpackage");
  // The vector gets its full size up front with placeholder packages, so each thread writes to its
  // own element and nothing is reallocated while they run.
  std::vector<ZevS1FormsPackage> prepared(2, ZevS1FormsPackage{URL::fileURL(made), std::nullopt});
  std::vector<std::string> results(2);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      prepared[i] = ZevS1FormsPackage::prepare(URL::fileURL(made, true));
      auto manager = ZevS1FormsManager::load(URL::fileURL(made, true), MLComputeUnits::cpuOnly);
      results[i] = score(*manager);
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Asserted before the optionals are dereferenced below, since a placeholder that was not
  // replaced holds no directory.
  ASSERT_TRUE(prepared[0].temporaryDirectory && prepared[1].temporaryDirectory);
  // Both folders stay on disk until the end of the test, so equal paths would mean that one call
  // had reused the other's folder.
  EXPECT_NE(prepared[0].temporaryDirectory->path(), prepared[1].temporaryDirectory->path());
  EXPECT_EQ(results, (std::vector<std::string>{"no way", "no way"}));
  for (const ZevS1FormsPackage& p : prepared) fs::remove_all(p.temporaryDirectory->path());
}

TEST_F(ZevS1FormsLoadingTests, TheHubLoadFetchesIntoTheRepositoryFolder) {
  const std::string file(ModelNames::ZevS1Forms::modelFile);
  // Writing the model into the hub's folder for this repository is what makes it available to the
  // download below.
  writeFormsModel(onHub(Repo::zevS1Forms, file));
  std::shared_ptr<ZevS1FormsManager> manager;
  run([&] { manager = ZevS1FormsManager::load(models, MLComputeUnits::cpuOnly, recorder()); });
  EXPECT_TRUE(fs::exists(models / "zev-s1-forms" / file / "model.mil"));
  EXPECT_EQ(score(*manager), "no way");
  ASSERT_FALSE(progressReports().empty());
  // The last report must be exactly 1.0, so a caller can take it as the sign of completion.
  EXPECT_EQ(progressReports().back().fractionCompleted, 1.0);

  // Without a directory the models root is <Application Support>/Sonarelle/Models.
  environment.set("XDG_DATA_HOME", (temp / "support").string());
  run([&] { manager = ZevS1FormsManager::load(std::nullopt, MLComputeUnits::cpuOnly); });
  EXPECT_TRUE(fs::exists(temp / "support" / "Sonarelle" / "Models" / "zev-s1-forms" / file / "model.mil"));

  // An empty set of downloaded models has to give an error that names the file, not a manager
  // without a model.
  EXPECT_EQ(thrownDescription([] { ZevS1FormsManager::fromHubModels({}); }),
            "Invalid ZEV-S1-FORMS model: Downloaded model is missing zev_s1_forms_fp16_options32.mlmodelc");
}

TEST_F(ZevS1FormsLoadingTests, AModelFailingValidationIsNotDownloadedAgain) {
  writeFormsModel(onHub(Repo::zevS1Forms, std::string(ModelNames::ZevS1Forms::modelFile)), FormsVariant::float16Logits);
  std::string description;
  run([&] { description = thrownDescription([&] { ZevS1FormsManager::load(models, MLComputeUnits::cpuOnly); }); });
  EXPECT_EQ(description, "Invalid ZEV-S1-FORMS model: Unexpected shape or type for logits");
  // One listing request shows that the failed check did not start a second download; fetching the
  // same file again would give the same model.
  EXPECT_EQ(hub.requests(listingPath(Repo::zevS1Forms)).size(), 1u);
}

}  // namespace
}  // namespace sonarelle::testing
