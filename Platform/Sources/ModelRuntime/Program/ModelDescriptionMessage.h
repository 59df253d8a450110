// ModelDescriptionMessage encodes and decodes the model description message of the model
// specification: per function the input, output and state features (multi-array types with
// default shapes, enumerated shapes or ranges, optionality and default values), the default
// function's name and the metadata (short description, version, author, license, user-defined
// pairs). The same message sits in a package's specification and in coremldata.bin.
#pragma once

#include <string>

#include "ModelSchema.h"

namespace platform::mil {

class ProtobufReader;

namespace ModelDescriptionMessage {

// The message bytes. The default function's features sit at the top level; the function list
// is written only for several functions.
std::string encode(const ModelSchema& schema);
// Reads the message into a schema (specificationVersion is not part of it and keeps its
// default). Throws ModelFormatError for malformed bytes.
ModelSchema decode(ProtobufReader message);

}  // namespace ModelDescriptionMessage

}  // namespace platform::mil
