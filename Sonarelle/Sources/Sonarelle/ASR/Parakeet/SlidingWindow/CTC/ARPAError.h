// ARPAError is the error of reading an ARPA language-model file: the file could not be opened.
#pragma once

#include <memory>
#include <string>

#include "Foundation/Error.h"

namespace sonarelle {

class ARPAError : public platform::Error {
 public:
  enum class Kind { cannotOpen };

  static ARPAError cannotOpen(std::string path);

  Kind kind() const { return kind_; }
  const std::string& path() const { return path_; }

  // "Cannot open ARPA file: " followed by the path.
  std::string errorDescription() const override;
  std::shared_ptr<const platform::Error> clone() const override;

 private:
  ARPAError(Kind kind, std::string path);

  Kind kind_;
  std::string path_;
};

}  // namespace sonarelle
