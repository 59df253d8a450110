// ProgramPrinter writes a ProgramSyntax as the text of model.mil in the newer literal form, one
// statement per line, so ProgramParser reads back the same syntax. Names are written as given:
// whoever builds the syntax from outside input checks them first (isProgramIdentifier).
#pragma once

#include <string>
#include <string_view>

#include "ProgramSyntax.h"

namespace platform::mil {

namespace ProgramPrinter {

std::string print(const ProgramSyntax& program);
std::string print(const FunctionSyntax& function);
std::string print(const Literal& literal);

}  // namespace ProgramPrinter

// Whether `name` can stand as a name in the program text: [A-Za-z_][A-Za-z0-9_@]*.
bool isProgramIdentifier(std::string_view name);

}  // namespace platform::mil
