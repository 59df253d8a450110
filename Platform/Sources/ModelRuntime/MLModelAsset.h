// MLModelAsset is a model opened without loading it, to list the functions of a multi-function
// program. Load one function with MLModel::load and a configuration whose functionName names it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace platform {

class MLModelAsset {
 public:
  // make opens the compiled model at `url`. Throws MLModelError (io) when it cannot be read.
  static std::shared_ptr<MLModelAsset> make(const std::filesystem::path& url);

  const std::filesystem::path& url() const { return url_; }
  // functionNames lists the program's functions in the program's order. Blocks; throws
  // MLModelError (io) when the program cannot be read.
  std::vector<std::string> functionNames() const;

 private:
  struct Passkey {};

 public:
  MLModelAsset(Passkey, std::filesystem::path url);

 private:
  std::filesystem::path url_;
};

}  // namespace platform
