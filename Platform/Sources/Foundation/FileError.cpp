/*
 * Translates errno values into Cocoa-domain file errors and recognises missing-file errors.
 * fromErrno picks the Cocoa code from the errno value and the kind of access, and attaches the
 * plain POSIX error as the underlying one, so both views of a failure stay available.
 */
#include "Foundation/FileError.h"

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

// The same errno value maps differently by access: ENOENT gives 260 for reading and 4 otherwise.
// Values that only make sense for writing, such as ENOSPC, become the unknown-read code 256 when
// reading.
long cocoaCode(int errnoValue, FileAccess access) {
  const bool reading = access == FileAccess::reading;
  switch (errnoValue) {
    case ENOENT:
      return reading ? CocoaError::fileReadNoSuchFile : CocoaError::fileNoSuchFile;
    case EACCES:
    case EPERM:
      return reading ? CocoaError::fileReadNoPermission : CocoaError::fileWriteNoPermission;
    case EEXIST:
    case ENOTEMPTY:
      return reading ? CocoaError::fileReadUnknown : CocoaError::fileWriteFileExists;
    case ENOSPC:
    case EDQUOT:
      return reading ? CocoaError::fileReadUnknown : CocoaError::fileWriteOutOfSpace;
    case EROFS:
      return reading ? CocoaError::fileReadUnknown : CocoaError::fileWriteVolumeReadOnly;
    default:
      return reading ? CocoaError::fileReadUnknown : CocoaError::fileWriteUnknown;
  }
}

}  // namespace

FileError::FileError(long code, std::string filePath, std::string description,
                     std::shared_ptr<const Error> underlyingError)
    : Error(kCocoaErrorDomain, code, std::move(description), std::move(underlyingError)),
      filePath_(std::move(filePath)) {}

FileError FileError::fromErrno(int errnoValue, FileAccess access, std::string filePath,
                               std::string_view action) {
  // The description must be built before `filePath` is moved into the error below, or the quoted
  // path could be empty.
  std::string description = "Could not " + std::string(action) + " \u201c" + filePath +
                            "\u201d: " + std::strerror(errnoValue) + ".";
  auto underlying = std::make_shared<Error>(posixError(errnoValue));
  return FileError(cocoaCode(errnoValue, access), std::move(filePath), std::move(description),
                   std::move(underlying));
}

std::shared_ptr<const Error> FileError::clone() const {
  return std::make_shared<FileError>(*this);
}

// Walks from the error down its chain of underlying errors, so a missing file is still recognised
// when another error wraps it.
bool isMissingFileError(const Error& error) {
  for (const Error* current = &error; current != nullptr;
       current = current->underlyingError().get()) {
    // Domain and code are tested together because numbers repeat across domains: 4 is a missing
    // file in the Cocoa domain but EINTR in the POSIX one.
    const bool cocoaMissing = current->domain() == kCocoaErrorDomain &&
                              (current->code() == CocoaError::fileNoSuchFile ||
                               current->code() == CocoaError::fileReadNoSuchFile);
    const bool posixMissing = current->domain() == kPOSIXErrorDomain && current->code() == ENOENT;
    if (cocoaMissing || posixMissing) return true;
  }
  return false;
}

}  // namespace platform
