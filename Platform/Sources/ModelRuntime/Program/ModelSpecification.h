// ModelSpecification is the model specification a package holds (Data/<item>/model.mlmodel):
// a protocol buffer message with the specification version, the model description and, for the
// models this runtime runs, the ML program. decode() turns the message into the program syntax
// that model.mil prints and the schema that metadata.json and coremldata.bin hold; encode() is
// its inverse, for packages written by the model builder.
#pragma once

#include <string>
#include <string_view>

#include "ModelSchema.h"
#include "ProgramSyntax.h"

namespace platform::mil {

struct ModelSpecification {
  ModelSchema schema;     // carries the specification version
  ProgramSyntax program;  // opsets as the program text names them ("ios18")

  // Reads the message. Throws ModelFormatError (naming `file`) for truncated or malformed bytes
  // and for a program that cannot be written as text (a name that is not an identifier, a
  // function without a block for its opset); UnsupportedModelError for a specification that
  // holds another kind of model ("unsupported model type"), and for program parts this runtime
  // does not run (nested blocks, unknown data types, variable rank).
  static ModelSpecification decode(std::string_view bytes, std::string_view file);
  // The message bytes. Throws ModelFormatError for a literal that does not fit its type.
  std::string encode() const;
};

}  // namespace platform::mil
