// The errors of loading and running ML programs. ModelFormatError means the model directory is
// broken (it names the file, the line when there is one, and what is wrong).
// UnsupportedModelError means the model is valid but uses an operation or a data type this
// runtime does not implement, so a cache of the model is still good. PredictionError reports a
// bad call: a missing input, an input of the wrong type or shape.
#pragma once

#include <string>

#include "Foundation/Error.h"

namespace platform::mil {

inline constexpr const char* kModelErrorDomain = "com.apple.CoreML";

// A load error at a place in the model directory: the file, its line (0 when the problem has
// no line, as in a binary file or a missing one) and what is wrong.
class LocatedModelError : public Error {
 public:
  const std::string& file() const { return file_; }
  int line() const { return line_; }
  const std::string& message() const { return message_; }

 protected:
  LocatedModelError(std::string file, int line, std::string message);
  // "file:line: message".
  std::string place() const;

 private:
  std::string file_;
  int line_;
  std::string message_;
};

class ModelFormatError : public LocatedModelError {
 public:
  ModelFormatError(std::string file, int line, std::string message);
  std::string errorDescription() const override;
  std::shared_ptr<const Error> clone() const override;
};

class UnsupportedModelError : public LocatedModelError {
 public:
  UnsupportedModelError(std::string file, int line, std::string message);
  std::string errorDescription() const override;
  std::shared_ptr<const Error> clone() const override;
};

class PredictionError : public Error {
 public:
  enum class Kind { missingInput, badInput, badState, badBacking, failed };
  PredictionError(Kind kind, std::string message);
  Kind kind() const { return kind_; }
  std::string errorDescription() const override;
  std::shared_ptr<const Error> clone() const override;

 private:
  Kind kind_;
  std::string message_;
};

}  // namespace platform::mil
