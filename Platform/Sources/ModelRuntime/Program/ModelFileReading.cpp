/*
 * Reads a model file's bytes under a size limit and rethrows any read failure as ModelFormatError
 * with the path.
 */
#include "ModelFileReading.h"

#include "ProgramError.h"

namespace platform::mil {

Data readModelFile(const std::string& path, std::size_t maxBytes) {
  try {
    return Data::contentsOfRegularFile(path, maxBytes);
  } catch (const Error& error) {
    throw ModelFormatError(path, 0, "cannot be read: " + error.errorDescription());
  }
}

}  // namespace platform::mil
