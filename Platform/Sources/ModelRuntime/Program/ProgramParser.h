// ProgramParser reads the text of model.mil into a ProgramSyntax. It accepts both literal forms
// (old: rank-0 tensors such as `tensor<int32, []>(1)`; new: `int32(1)`), treats whitespace as
// insignificant and reports the first problem as a ModelFormatError naming the line; a data type
// it does not know is an UnsupportedModelError.
#pragma once

#include <string>
#include <string_view>

#include "ProgramSyntax.h"

namespace platform::mil {

namespace ProgramParser {

// `fileName` only labels errors.
ProgramSyntax parse(std::string_view text, const std::string& fileName = "model.mil");

}  // namespace ProgramParser

}  // namespace platform::mil
