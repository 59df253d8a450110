// Feeds metadata.json texts to the description reader, which must answer with a schema or a
// located model error, however deep the text nests or whatever types its values have.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ModelRuntime/Program/ModelMetadata.h"
#include "ModelRuntime/Program/ProgramError.h"

using namespace platform::mil;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    ModelMetadata::readDocument(std::string_view(reinterpret_cast<const char*>(data), size), "metadata.json");
  } catch (const LocatedModelError&) {
  }
  return 0;
}
