// CoreMLDataFile reads and writes coremldata.bin: a fixed header (the program model tag 502,
// the word "generic", the byte count of what follows), the model description as protocol
// buffer bytes (inputs, outputs, states, functions, metadata) and a 16-byte trailer.
#pragma once

#include <string>

#include "ModelSchema.h"

namespace platform::mil {

namespace CoreMLDataFile {

void write(const std::string& path, const ModelSchema& schema);
// Throws ModelFormatError for a file that is not in this layout.
ModelSchema read(const std::string& path);

}  // namespace CoreMLDataFile

}  // namespace platform::mil
