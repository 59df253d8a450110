// ProgramSyntax is the parsed text of model.mil before any checking: functions, their typed
// parameters, the operation statements with their arguments and attributes, and literals as
// written. ProgramCompiler turns it into checked graphs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ValueType.h"

namespace platform::mil {

// A literal value as written: a typed literal `type(body)` or a piece of its body.
struct Literal {
  enum class Kind { number, text, boolean, list, dict, tuple, blob, typed };
  Kind kind = Kind::number;
  std::string token;            // number: the token text; text: the unescaped string
  bool flag = false;            // boolean
  std::vector<Literal> items;   // list/tuple items; dict entries as two-item tuples; typed: body
  ValueType type;               // typed
  std::string blobPath;         // blob
  uint64_t blobOffset = 0;      // blob: offset of the blob's metadata record
  int line = 0;

  // Scalars of a body: floats print as hexadecimal floats (exact), or nan, inf, -inf.
  static Literal floating(double value);
  static Literal integer(int64_t value);
  static Literal boolean(bool value);
  static Literal string(std::string value);
  static Literal blob(std::string path, uint64_t offset);
  // `type(body)` where body is `scalars` nested one list per dimension in row-major order (the
  // scalar itself for rank 0, an empty list for no elements). The scalar count must fit `type`.
  static Literal tensor(const ValueType& type, std::vector<Literal> scalars);
  // `type(body)` around a body such as a blob.
  static Literal typed(const ValueType& type, Literal body);
};

// One binding of an argument: a variable name or a literal.
struct Binding {
  std::string name;
  std::optional<Literal> value;
};

struct ArgumentSyntax {
  std::vector<Binding> bindings;
  bool isTuple = false;  // written as (a, b)
};

struct NamedType {
  ValueType type;
  std::string name;
};

struct OperationSyntax {
  std::string type;
  std::vector<NamedType> outputs;
  std::vector<std::pair<std::string, ArgumentSyntax>> inputs;
  std::vector<std::pair<std::string, Literal>> attributes;
  int line = 0;
};

struct FunctionSyntax {
  std::string name;
  std::string opset;
  std::vector<NamedType> parameters;
  std::vector<std::pair<std::string, Literal>> attributes;
  std::vector<OperationSyntax> operations;
  std::vector<std::string> outputs;
  int line = 0;
};

struct ProgramSyntax {
  std::string version;
  std::vector<std::pair<std::string, Literal>> attributes;
  std::vector<FunctionSyntax> functions;
};

}  // namespace platform::mil
