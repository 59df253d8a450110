/*
 * Loads the forms model, checks that its features fit, and runs one request at a time through it.
 * The load paths all end in the constructor, which validates the model, so a manager that exists
 * has passed the check. score then encodes the texts, copies them into input arrays, predicts,
 * reads both outputs back and lets ZevS1FormsOutput validate them and select an option. The shape
 * constants tie these steps together: the same ones describe the expected features and size the
 * arrays.
 */
#include "Decision/ZevS1Forms/ZevS1FormsManager.h"

#include <system_error>
#include <utility>

#include "Concurrency/Task.h"
#include "Decision/ZevS1Forms/ZevS1FormsError.h"
#include "Decision/ZevS1Forms/ZevS1FormsInput.h"
#include "Decision/ZevS1Forms/ZevS1FormsOutput.h"
#include "Decision/ZevS1Forms/ZevS1FormsPackage.h"
#include "Foundation/URL.h"
#include "ModelNames/AuxiliaryModelNames.h"
#include "ModelNames/Repo.h"
#include "ModelRuntime/MLDictionaryFeatureProvider.h"
#include "ModelRuntime/MLModel.h"
#include "ModelRuntime/MLMultiArray.h"
#include "Shared/HubModelFolder.h"
#include "Shared/MLModelOperations.h"
#include "Shared/ModelOutputReader.h"
#include "Shared/ModelPackageLoader.h"

namespace sonarelle {

namespace {

using platform::MLMultiArrayDataType;

const std::vector<int> kContextShape = {1, ZevS1FormsManager::contextByteLimit};
const std::vector<int> kOptionShape = {1, ZevS1FormsManager::maximumOptions, ZevS1FormsManager::optionByteLimit};
const std::vector<int> kSlotShape = {1, ZevS1FormsManager::maximumOptions};

// True when the feature exists, is a multi-array and has exactly this element type and shape. The
// shapes are compared dimension by dimension, so [32] does not pass for [1, 32].
bool hasArrayOf(const std::map<std::string, platform::MLFeatureDescription>& features, const std::string& name,
                MLMultiArrayDataType dataType, const std::vector<int>& shape) {
  const auto found = features.find(name);
  if (found == features.end() || !found->second.multiArrayConstraint) return false;
  const platform::MLMultiArrayConstraint& constraint = *found->second.multiArrayConstraint;
  return constraint.dataType == dataType && constraint.shape == shape;
}

// An Int32 array of `shape` holding `values` in order.
std::shared_ptr<platform::MLMultiArray> makeArray(const std::vector<std::int32_t>& values, const std::vector<int>& shape) {
  auto array = platform::MLMultiArray::make(shape, MLMultiArrayDataType::int32);
  auto* out = static_cast<std::int32_t*>(array->dataPointer());
  // elementOffset turns the logical index into a storage position, so the copy does not assume a
  // packed array. `values` must not outnumber the shape's elements; the option ids fill it
  // exactly, 1 × 32 × 96 = 3072.
  for (std::size_t i = 0; i < values.size(); ++i) out[array->elementOffset(static_cast<int>(i))] = values[i];
  return array;
}

// The 32 values of the output `name`, read by logical index whatever its strides.
std::vector<float> readOutput(const std::string& name, const platform::MLFeatureProvider& outputs) {
  const std::shared_ptr<platform::MLMultiArray> array = multiArrayFeature(outputs, name);
  // validateModel saw only the model's description, so the array that was really returned is
  // checked again before its values are read.
  if (array == nullptr || array->shape() != kSlotShape || array->dataType() != MLMultiArrayDataType::float32) {
    throw ZevS1FormsError::invalidOutput(name + " must be float32 [1, 32]");
  }
  const ModelOutputReader reader(*array, 2, 2, ModelOutputReader::float32);
  if (!reader.readable()) throw ZevS1FormsError::invalidOutput(reader.refusal(name));
  std::vector<float> scratch;
  const float* values = reader.all(scratch);
  // Copied out because `values` is a bare pointer, while `scratch` and `array` end with this
  // function.
  return std::vector<float>(values, values + ZevS1FormsManager::maximumOptions);
}

}  // namespace

// `model` must not be null, as it is dereferenced at once. A failed validation throws from here,
// so no manager is left holding a model that does not fit.
ZevS1FormsManager::ZevS1FormsManager(std::shared_ptr<platform::MLModel> model) : model_(std::move(model)) {
  validateModel(*model_);
}

void ZevS1FormsManager::validateModel(const platform::MLModel& model) {
  const platform::MLModelDescription& description = model.modelDescription();
  const std::map<std::string, std::vector<int>> inputs = {
      {"context_ids", kContextShape}, {"option_ids", kOptionShape}, {"option_mask", kSlotShape}};
  // Equal counts together with every expected name being present mean the two sets of names are
  // the same, so an additional input is refused too.
  bool sameNames = description.inputDescriptionsByName.size() == inputs.size();
  for (const auto& [name, shape] : inputs) sameNames = sameNames && description.inputDescriptionsByName.contains(name);
  if (!sameNames) throw ZevS1FormsError::invalidModel("Unexpected input names");
  // Name order, so the error names a fixed input.
  for (const auto& [name, shape] : inputs) {
    if (!hasArrayOf(description.inputDescriptionsByName, name, MLMultiArrayDataType::int32, shape)) {
      throw ZevS1FormsError::invalidModel("Unexpected shape or type for " + name);
    }
  }
  // The outputs are looked up by name but not counted, so a model may have others beside these
  // two.
  for (const std::string name : {"logits", "probabilities"}) {
    if (!hasArrayOf(description.outputDescriptionsByName, name, MLMultiArrayDataType::float32, kSlotShape)) {
      throw ZevS1FormsError::invalidModel("Unexpected shape or type for " + name);
    }
  }
}

ZevS1FormsResult ZevS1FormsManager::score(const std::string& context, const std::vector<std::string>& options) {
  std::lock_guard lock(mutex_);
  // Comes after the lock, so a call cancelled while it waited for its turn stops before encoding
  // or predicting.
  platform::Task::checkCancellation();
  const ZevS1FormsInput input(context, options);
  const platform::MLDictionaryFeatureProvider provider({
      {"context_ids", platform::MLFeatureValue(makeArray(input.contextIds, kContextShape))},
      {"option_ids", platform::MLFeatureValue(makeArray(input.optionIds, kOptionShape))},
      {"option_mask", platform::MLFeatureValue(makeArray(input.optionMask, kSlotShape))},
  });
  const std::shared_ptr<platform::MLFeatureProvider> outputs = model_->prediction(provider);
  const std::vector<float> logits = readOutput("logits", *outputs);
  const std::vector<float> probabilities = readOutput("probabilities", *outputs);
  // The encoder has already refused a count outside 2 to 32, so the narrowing loses nothing, and
  // the selected index stays within `options`.
  ZevS1FormsOutput output(logits, probabilities, static_cast<int>(options.size()));

  ZevS1FormsResult result;
  result.selectedIndex = output.selectedIndex;
  // Taken from the caller's list, so an option that was cut to 96 bytes for the model is still
  // returned whole.
  result.selectedOption = options[static_cast<std::size_t>(output.selectedIndex)];
  result.probabilities = std::move(output.probabilities);
  result.rawProbabilities = std::move(output.rawProbabilities);
  result.logits = std::move(output.logits);
  result.contextWasTruncated = input.contextWasTruncated;
  result.truncatedOptionIndices = input.truncatedOptionIndices;
  return result;
}

std::filesystem::path ZevS1FormsManager::defaultCacheDirectory() {
  return HubModelFolder::modelsRoot();
}

std::shared_ptr<ZevS1FormsManager> ZevS1FormsManager::load(const std::optional<std::filesystem::path>& cacheDirectory,
                                                           platform::MLComputeUnits computeUnits,
                                                           const DownloadProgressHandler& progressHandler) {
  // Only an absent directory falls back to the default; a path that is given but empty is used as
  // it stands.
  const std::filesystem::path root = cacheDirectory ? *cacheDirectory : defaultCacheDirectory();
  const ModelHub::LoadedModels models =
      ModelHub::loadModels(Repo::zevS1Forms, {std::string(ModelNames::ZevS1Forms::modelFile)}, root, computeUnits,
                           std::nullopt, DownloadConfig::default_(), progressHandler);
  return fromHubModels(models);
}

std::shared_ptr<ZevS1FormsManager> ZevS1FormsManager::fromHubModels(const ModelHub::LoadedModels& models) {
  // The hub load requests the model under this same constant, so the lookup key and the requested
  // name stay equal.
  const std::string file(ModelNames::ZevS1Forms::modelFile);
  const auto found = models.find(file);
  // A null entry counts as missing, which keeps a null model away from the constructor.
  if (found == models.end() || found->second == nullptr) {
    throw ZevS1FormsError::invalidModel("Downloaded model is missing " + file);
  }
  return std::make_shared<ZevS1FormsManager>(found->second);
}

std::shared_ptr<ZevS1FormsManager> ZevS1FormsManager::load(const platform::URL& url, platform::MLComputeUnits computeUnits) {
  if (!url.isFileURL()) throw ZevS1FormsError::invalidModel("A local file URL is required");
  platform::MLModelConfiguration configuration;
  configuration.computeUnits = computeUnits;
  const std::string extension = url.pathExtension();
  std::shared_ptr<platform::MLModel> model;
  if (extension == "mlpackage") {
    const ZevS1FormsPackage package = ZevS1FormsPackage::prepare(url);
    // Does nothing when the package needed no copy. The error_code overload keeps a failed removal
    // from throwing, so it can neither replace a compile error nor stop a load that would succeed.
    const auto removeCopy = [&package] {
      if (!package.temporaryDirectory) return;
      std::error_code ignored;
      std::filesystem::remove_all(package.temporaryDirectory->path(), ignored);
    };
    std::filesystem::path compiled;
    try {
      // Compilation reads from the package's path, which may be the temporary copy, so the copy
      // has to last until this returns or throws. Both ways out then remove it.
      compiled = platform::MLModel::compileModelAsync(package.url.path());
    } catch (...) {
      removeCopy();
      throw;
    }
    removeCopy();
    // Loading needs just the compiled result, so the copy is already gone by now.
    model = ModelPackageLoader::loadCompiled(compiled, configuration);
  } else if (extension == "mlmodelc") {
    model = platform::MLModel::load(url.path(), configuration);
  } else {
    throw ZevS1FormsError::invalidModel("Expected a .mlpackage or .mlmodelc URL");
  }
  // Both branches meet here, so a compiled model and a package get the same validation.
  return std::make_shared<ZevS1FormsManager>(std::move(model));
}

}  // namespace sonarelle
