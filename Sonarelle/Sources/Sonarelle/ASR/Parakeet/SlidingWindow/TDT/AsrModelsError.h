// AsrModelsError is the error of the recogniser's model sets: finding, downloading, compiling and
// loading the TDT and CTC model files and their vocabularies.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Foundation/Error.h"
#include "Foundation/URL.h"

namespace sonarelle {

class AsrModelsError : public platform::Error {
 public:
  enum class Kind {
    modelNotFound,           // fileName, url
    downloadFailed,          // message
    loadingFailed,           // message
    modelCompilationFailed,  // message
  };

  static AsrModelsError modelNotFound(std::string fileName, platform::URL url);
  static AsrModelsError downloadFailed(std::string message);
  static AsrModelsError loadingFailed(std::string message);
  static AsrModelsError modelCompilationFailed(std::string message);

  Kind kind() const { return kind_; }
  // The message of downloadFailed, loadingFailed and modelCompilationFailed.
  const std::string& message() const { return message_; }
  // The file name and location of modelNotFound.
  const std::string& fileName() const { return fileName_; }
  const std::optional<platform::URL>& url() const { return url_; }

  std::string errorDescription() const override;
  std::shared_ptr<const platform::Error> clone() const override;

 private:
  AsrModelsError(Kind kind, std::string message, std::string fileName,
                 std::optional<platform::URL> url);

  Kind kind_;
  std::string message_;
  std::string fileName_;
  std::optional<platform::URL> url_;
};

}  // namespace sonarelle
