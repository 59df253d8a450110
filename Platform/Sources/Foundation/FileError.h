// FileError is the error every file operation of this layer throws: an error of the Cocoa domain
// whose code says what went wrong (4 no such file, 260 read of a missing file, 513 no permission,
// …), that names the file it concerns and wraps the POSIX error behind it. Component code also
// throws it for its own file checks, with a description of its own.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "Foundation/Error.h"

namespace platform {

// Which side of the file system an operation works on; it decides the Cocoa code of an errno.
enum class FileAccess { reading, writing };

class FileError : public Error {
 public:
  // An error of the Cocoa domain with `code`, about the file at `filePath`.
  FileError(long code, std::string filePath, std::string description = {},
            std::shared_ptr<const Error> underlyingError = nullptr);

  // The error for `errnoValue` raised while doing `action` ("read", "remove", …) on `filePath`.
  // ENOENT gives 260 when reading and 4 when writing; the POSIX error becomes the underlying error.
  static FileError fromErrno(int errnoValue, FileAccess access, std::string filePath,
                             std::string_view action);

  // The path of the file the error concerns.
  const std::string& filePath() const { return filePath_; }

  std::shared_ptr<const Error> clone() const override;

 private:
  std::string filePath_;
};

// isMissingFileError is true for Cocoa errors 4 and 260 and POSIX error 2 (ENOENT), and for any
// error whose chain of underlying errors holds one of them.
bool isMissingFileError(const Error& error);

}  // namespace platform
