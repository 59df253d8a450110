/*
 * Builds the text by recursion and string appending: a program prints its functions, a function
 * prints its operations, and attribute values and literal bindings end in the Literal overload,
 * which calls itself for nested items. Small helpers supply the commas, brackets and escapes, and
 * no state is kept between calls. Names, opsets and number tokens are copied as they stand, so the
 * syntax must hold valid ones before it gets here.
 */
#include "ProgramPrinter.h"

#include <cctype>

namespace platform::mil {

namespace {

// Newline, tab, quote and backslash are escaped and other bytes pass unchanged, so UTF-8 text
// keeps its bytes. For example, a"b becomes "a\"b".
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char ch : s) {
    if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\t') {
      out += "\\t";
    } else {
      if (ch == '"' || ch == '\\') out += '\\';
      out += ch;
    }
  }
  return out + "\"";
}

// The separator goes before each item but the first, so no items give an empty string and one item
// gets no comma.
template <typename Items, typename Print>
std::string joined(const Items& items, Print print) {
  std::string s;
  bool first = true;
  for (const auto& item : items) {
    if (!first) s += ", ";
    first = false;
    s += print(item);
  }
  return s;
}

// Appends in place: `"[" + text + "]"` trips a false -Wrestrict warning in g++ 12.
std::string wrapped(const char* open, const std::string& inner, const char* close) {
  std::string s = open;
  s += inner;
  s += close;
  return s;
}

// No attributes give an empty string instead of `[]`, which lets operation() append the result
// without a test.
std::string attributeBlock(const std::vector<std::pair<std::string, Literal>>& attributes) {
  if (attributes.empty()) return "";
  return wrapped("[", joined(attributes, [](const auto& a) { return a.first + " = " + ProgramPrinter::print(a.second); }), "]");
}

// A literal wins over the name: `name` is read only when `value` is unset.
std::string binding(const Binding& b) { return b.value ? ProgramPrinter::print(*b.value) : b.name; }

std::string operation(const OperationSyntax& op) {
  std::string s = "            ";
  if (!op.outputs.empty()) {
    s += joined(op.outputs, [](const NamedType& n) { return n.type.text() + " " + n.name; }) + " = ";
  }
  s += op.type + "(";
  s += joined(op.inputs, [](const auto& input) {
    const ArgumentSyntax& a = input.second;
    // A one-element tuple keeps its parentheses through isTuple, so `(a)` stays distinct from `a`.
    // Zero or several bindings get them whatever the flag says, so bindings[0] is read only when
    // exactly one exists.
    const std::string value = a.isTuple || a.bindings.size() != 1
                                  ? wrapped("(", joined(a.bindings, binding), ")")
                                  : binding(a.bindings[0]);
    return input.first + " = " + value;
  });
  return s + ")" + attributeBlock(op.attributes) + ";\n";
}

}  // namespace

std::string ProgramPrinter::print(const Literal& l) {
  switch (l.kind) {
    case Literal::Kind::number: return l.token;
    case Literal::Kind::text: return quoted(l.token);
    case Literal::Kind::boolean: return l.flag ? "true" : "false";
    case Literal::Kind::list: return wrapped("[", joined(l.items, [](const Literal& i) { return print(i); }), "]");
    case Literal::Kind::tuple: return wrapped("(", joined(l.items, [](const Literal& i) { return print(i); }), ")");
    case Literal::Kind::dict:
      // Entries are stored as tuples but need braces, so they are printed here and not through the
      // tuple case: two entries give `{{k1, v1}, {k2, v2}}`.
      return wrapped("{", joined(l.items, [](const Literal& entry) {
               return wrapped("{", joined(entry.items, [](const Literal& i) { return print(i); }), "}");
             }), "}");
    case Literal::Kind::blob:
      return "BLOBFILE(path = string(" + quoted(l.blobPath) + "), offset = uint64(" +
             std::to_string(l.blobOffset) + "))";
    case Literal::Kind::typed:
      return l.type.text() + "(" + (l.items.empty() ? "" : print(l.items[0])) + ")";
  }
  return "";
}

std::string ProgramPrinter::print(const FunctionSyntax& f) {
  std::string s = "    func " + f.name + "<" + f.opset + ">(";
  s += joined(f.parameters, [](const NamedType& p) { return p.type.text() + " " + p.name; });
  s += ")";
  if (!f.attributes.empty()) {
    s += " ";
    s += attributeBlock(f.attributes);
  }
  s += " {\n";
  for (const OperationSyntax& op : f.operations) s += operation(op);
  s += "        } -> (";
  s += joined(f.outputs, [](const std::string& n) { return n; });
  return s + ");\n";
}

std::string ProgramPrinter::print(const ProgramSyntax& p) {
  std::string s = "program(" + (p.version.empty() ? std::string("1.3") : p.version) + ")\n";
  if (!p.attributes.empty()) s += attributeBlock(p.attributes) + "\n";
  s += "{\n";
  for (const FunctionSyntax& f : p.functions) s += print(f);
  return s + "}\n";
}

bool isProgramIdentifier(std::string_view name) {
  if (name.empty()) return false;
  // The character functions take unsigned char values; a negative char would be undefined
  // behaviour. A leading digit or `@` is refused here, so `a@1` passes and `1a` does not.
  const auto c0 = static_cast<unsigned char>(name[0]);
  if (!std::isalpha(c0) && c0 != '_') return false;
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (!std::isalnum(c) && c != '_' && c != '@') return false;
  }
  return true;
}

}  // namespace platform::mil
