// ModelMetadata reads and writes metadata.json of a compiled model: a JSON array holding one
// object with inputSchema/outputSchema/stateSchema entries (string-valued fields, shapes as text
// such as "[1, 10]"), userDefinedMetadata and, for several functions, a functions list with the
// default function's name.
#pragma once

#include <string>
#include <string_view>

#include "ModelSchema.h"

namespace platform::mil {

namespace ModelMetadata {

// Throws ModelFormatError naming the file for unreadable JSON or a malformed entry.
ModelSchema read(const std::string& path);
// The same for the file's text; `path` labels errors.
ModelSchema readDocument(std::string_view text, const std::string& path);
void write(const std::string& path, const ModelSchema& schema, const std::string& className);

}  // namespace ModelMetadata

}  // namespace platform::mil
