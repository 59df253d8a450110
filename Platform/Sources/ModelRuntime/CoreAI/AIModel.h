// AIModel is a loaded Core AI bundle (a ".aimodel" directory): its function names in bundle
// order, a descriptor per function, and its functions loaded one by one.
//
// Linux has no Core AI runtime, so AIModel::load refuses every bundle with
// ModelNotSupportedError, except a bundle a test has installed for that path with
// AIModel::ScopedBundle; that bundle answers for the path while the object lives.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ModelRuntime/CoreAI/FunctionDescriptor.h"
#include "ModelRuntime/CoreAI/InferenceFunction.h"
#include "ModelRuntime/CoreAI/SpecializationOptions.h"

namespace platform {

class AIModel {
 public:
  virtual ~AIModel() = default;

  // load loads the bundle at `url` specialised by `options`. Throws ModelNotSupportedError
  // "Core AI is not available on this platform" unless a bundle is installed for the path, and
  // whatever the installed bundle throws.
  static std::shared_ptr<AIModel> load(const std::filesystem::path& url, const SpecializationOptions& options);

  virtual std::vector<std::string> functionNames() const = 0;
  // None for a function the bundle does not have.
  virtual std::optional<FunctionDescriptor> functionDescriptor(std::string_view name) const = 0;
  // loadFunction is none when the bundle has no such function; throws the runtime's errors.
  virtual std::shared_ptr<InferenceFunction> loadFunction(std::string_view name) = 0;

  // What stands in for the runtime at one bundle path.
  using Loader = std::function<std::shared_ptr<AIModel>(const SpecializationOptions&)>;

  // ScopedBundle answers loads of `url` with `loader` while it lives; installations nest, the
  // one before comes back when this one ends. Install and remove from one thread, outside the
  // code under test.
  class ScopedBundle {
   public:
    ScopedBundle(std::filesystem::path url, Loader loader);
    ~ScopedBundle();
    ScopedBundle(const ScopedBundle&) = delete;
    ScopedBundle& operator=(const ScopedBundle&) = delete;

   private:
    std::filesystem::path url_;
    Loader previous_;
  };
};

}  // namespace platform
