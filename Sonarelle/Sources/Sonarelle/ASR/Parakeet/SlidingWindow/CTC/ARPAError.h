// ARPAError is the error of reading an ARPA language-model file: the file could not be opened, is
// larger than any bigram model, or holds a line no model can have.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "Foundation/Error.h"

namespace sonarelle {

class ARPAError : public platform::Error {
 public:
  enum class Kind { cannotOpen, tooLarge, invalidLine };

  // "Cannot open ARPA file: " followed by the path.
  static ARPAError cannotOpen(std::string path);
  // "ARPA file is larger than <maxBytes> bytes: " followed by the path.
  static ARPAError tooLarge(std::string path, std::uint64_t maxBytes);
  // "Invalid ARPA file <path>, line <line>: <reason>".
  static ARPAError invalidLine(std::string path, std::size_t line, std::string reason);

  Kind kind() const { return kind_; }
  const std::string& path() const { return path_; }
  std::uint64_t maxBytes() const { return maxBytes_; }  // tooLarge
  std::size_t line() const { return line_; }            // invalidLine, from 1
  const std::string& reason() const { return reason_; }  // invalidLine

  std::string errorDescription() const override;
  std::shared_ptr<const platform::Error> clone() const override;

 private:
  ARPAError(Kind kind, std::string path);

  Kind kind_;
  std::string path_;
  std::uint64_t maxBytes_ = 0;
  std::size_t line_ = 0;
  std::string reason_;
};

}  // namespace sonarelle
