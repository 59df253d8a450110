/*
 * Turns program text into a ProgramSyntax tree in two passes: Lexer cuts the whole text into
 * tokens, then Parser walks them by recursive descent, looking at most one token past the current
 * one and never stepping back. Numbers in literals stay text and names stay unresolved, while
 * dimensions, declared tensor sizes and blob offsets are checked on the way. The first problem
 * ends the parse with a ModelFormatError, or with an UnsupportedModelError for an unknown data
 * type.
 */
#include "ProgramParser.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "ProgramError.h"

namespace platform::mil {

namespace {

// Types and literal bodies nest; a file cannot drive the parser's recursion deeper than this.
constexpr int kMaxNesting = 256;

enum class TokenKind { identifier, number, text, punct, arrow, end };

// The text is the spelling as read, except for a string, which has lost its quotes and had its
// escapes replaced. The line is where the token starts, even when a string runs over several
// lines.
struct Token {
  TokenKind kind = TokenKind::end;
  std::string text;
  int line = 0;
};

bool isIdentifierStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool isIdentifierChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '@';
}

class Lexer {
 public:
  Lexer(std::string_view text, const std::string& file) : text_(text), file_(file) {}

  // The result closes with one end token, which Parser relies on when it looks ahead. Names are
  // tried before numbers, so a bare inf or nan comes out as an identifier, which body() turns back
  // into a number.
  std::vector<Token> tokens() {
    std::vector<Token> out;
    while (true) {
      skipSpace();
      Token t;
      t.line = line_;
      if (pos_ >= text_.size()) {
        out.push_back(t);
        return out;
      }
      char c = text_[pos_];
      if (isIdentifierStart(c)) {
        size_t start = pos_;
        while (pos_ < text_.size() && isIdentifierChar(text_[pos_])) ++pos_;
        t.kind = TokenKind::identifier;
        t.text = std::string(text_.substr(start, pos_ - start));
      } else if (startsNumber()) {
        t.kind = TokenKind::number;
        t.text = readNumber();
      } else if (c == '"') {
        t.kind = TokenKind::text;
        t.text = readString();
      } else if (c == '-' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '>') {
        t.kind = TokenKind::arrow;
        t.text = "->";
        pos_ += 2;
      } else if (std::string_view("()[]{}<>,=;?").find(c) != std::string_view::npos) {
        t.kind = TokenKind::punct;
        t.text = std::string(1, c);
        ++pos_;
      } else {
        throw ModelFormatError(file_, line_, std::string("unexpected character '") + c + "'");
      }
      out.push_back(std::move(t));
    }
  }

 private:
  void skipSpace() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == '\n') ++line_;
      if (!std::isspace(static_cast<unsigned char>(c))) return;
      ++pos_;
    }
  }

  bool startsNumber() const {
    char c = text_[pos_];
    if (std::isdigit(static_cast<unsigned char>(c))) return true;
    // A sign or dot needs a fitting character after it: -5, .5 and -inf start numbers, while the
    // '-' of "->" does not and is left for the arrow case.
    if ((c == '-' || c == '+' || c == '.') && pos_ + 1 < text_.size()) {
      char n = text_[pos_ + 1];
      return std::isdigit(static_cast<unsigned char>(n)) || n == '.' || n == 'i' || n == 'n';
    }
    return false;
  }

  std::string readNumber() {
    // strtod knows every form the printer uses: decimals, exponents, hex floats, inf, nan.
    std::string rest(text_.substr(pos_, std::min<size_t>(64, text_.size() - pos_)));
    char* end = nullptr;
    // The copy gives strtod the terminating null that a string_view lacks. Its value is ignored
    // and the spelling kept, so 0x40 reaches blobOffset() as written.
    std::strtod(rest.c_str(), &end);
    size_t length = static_cast<size_t>(end - rest.c_str());
    if (length == 0) throw ModelFormatError(file_, line_, "malformed number");
    pos_ += length;
    return rest.substr(0, length);
  }

  std::string readString() {
    std::string s;
    ++pos_;
    while (pos_ < text_.size() && text_[pos_] != '"') {
      char c = text_[pos_++];
      if (c == '\n') ++line_;
      if (c == '\\' && pos_ < text_.size()) {
        // Apart from n and t, the character after a backslash stands for itself, so an escaped
        // quote does not end the string.
        char e = text_[pos_++];
        switch (e) {
          case 'n': s += '\n'; break;
          case 't': s += '\t'; break;
          default: s += e;
        }
        continue;
      }
      s += c;
    }
    if (pos_ >= text_.size()) throw ModelFormatError(file_, line_, "unterminated string");
    ++pos_;
    return s;
  }

  std::string_view text_;
  const std::string& file_;
  size_t pos_ = 0;
  int line_ = 1;
};

class Parser {
  // Counts one level of nesting for the life of the object.
  class Nesting {
   public:
    // type(), typedLiteral() and body() each hold one of these, so tensor<int32, [2]>([1, 2])
    // reaches depth 3: the literal, its list, a number. Depth 256 passes and 257 throws, which
    // keeps hostile or broken nesting from exhausting the stack.
    explicit Nesting(Parser& parser) : parser_(parser) {
      if (++parser_.depth_ > kMaxNesting) {
        parser_.fail("values or types nest deeper than " + std::to_string(kMaxNesting) + " levels");
      }
    }
    ~Nesting() { --parser_.depth_; }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;

   private:
    Parser& parser_;
  };

 public:
  Parser(std::vector<Token> tokens, const std::string& file)
      : tokens_(std::move(tokens)), file_(file) {}

  ProgramSyntax program() {
    ProgramSyntax p;
    expectIdentifier("program");
    expect("(");
    p.version = take().text;
    expect(")");
    if (is("[")) p.attributes = attributeBlock();
    expect("{");
    while (!is("}")) p.functions.push_back(function());
    expect("}");
    if (peek().kind != TokenKind::end) fail("text after the end of the program");
    return p;
  }

 private:
  const Token& peek(size_t ahead = 0) const {
    size_t i = std::min(pos_ + ahead, tokens_.size() - 1);
    return tokens_[i];
  }
  // The end token is never consumed, so pos_ stays inside tokens_ and the list loops stop on
  // cut-off text. The reference stays valid because tokens_ does not change during the parse.
  const Token& take() {
    const Token& t = peek();
    if (t.kind == TokenKind::end) fail("unexpected end of text");
    ++pos_;
    return t;
  }
  // The kind is checked as well as the text, so a quoted "(" is not taken for a bracket.
  bool is(std::string_view punct, size_t ahead = 0) const {
    const Token& t = peek(ahead);
    return (t.kind == TokenKind::punct || t.kind == TokenKind::arrow) && t.text == punct;
  }
  bool isIdentifier(size_t ahead = 0) const { return peek(ahead).kind == TokenKind::identifier; }
  // Reports the line of the next unread token. checkSize() and dataType() run after their tokens
  // are consumed, so they throw with a line saved earlier.
  [[noreturn]] void fail(const std::string& what) const {
    throw ModelFormatError(file_, peek().line, what);
  }
  std::string describe(const Token& t) const {
    if (t.kind == TokenKind::end) return "the end of the text";
    return "'" + t.text + "'";
  }
  void expect(std::string_view punct) {
    if (!is(punct)) fail("expected '" + std::string(punct) + "' but found " + describe(peek()));
    ++pos_;
  }
  std::string identifier() {
    if (!isIdentifier()) fail("expected a name but found " + describe(peek()));
    return take().text;
  }
  void expectIdentifier(std::string_view word) {
    if (!isIdentifier() || peek().text != word) {
      fail("expected '" + std::string(word) + "' but found " + describe(peek()));
    }
    ++pos_;
  }

  FunctionSyntax function() {
    FunctionSyntax f;
    f.line = peek().line;
    expectIdentifier("func");
    f.name = identifier();
    if (is("<")) {
      ++pos_;
      f.opset = identifier();
      expect(">");
    }
    expect("(");
    // A comma is required between entries and allowed before the closing bracket, so (a, b) and
    // (a, b,) both pass. The other bracketed lists work the same way.
    while (!is(")")) {
      NamedType param;
      const int line = peek().line;
      param.type = type();
      param.name = identifier();
      checkSize(param.type, param.name, line);
      f.parameters.push_back(std::move(param));
      if (!is(")")) expect(",");
    }
    expect(")");
    if (is("[")) f.attributes = attributeBlock();
    expect("{");
    while (!is("}")) f.operations.push_back(operation());
    expect("}");
    expect("->");
    expect("(");
    while (!is(")")) {
      f.outputs.push_back(identifier());
      if (!is(")")) expect(",");
    }
    expect(")");
    expect(";");
    return f;
  }

  // For example, tensor<int8, [1, ?, 8]> gives the shape {1, -1, 8}. A word that is neither tensor
  // nor one of the four containers is looked up as a scalar data type.
  ValueType type() {
    Nesting nesting(*this);
    int line = peek().line;
    std::string word = identifier();
    ValueType t;
    if (word == "tensor") {
      expect("<");
      t.dataType = dataType(identifier(), line);
      expect(",");
      expect("[");
      while (!is("]")) {
        if (is("?")) {
          ++pos_;
          t.shape.push_back(-1);
        } else {
          t.shape.push_back(dimension());
        }
        if (!is("]")) expect(",");
      }
      expect("]");
      expect(">");
      return t;
    }
    if (word == "state" || word == "list" || word == "tuple" || word == "dict") {
      t.kind = word == "state"  ? ValueType::Kind::state
               : word == "list" ? ValueType::Kind::list
               : word == "tuple" ? ValueType::Kind::tuple
                                 : ValueType::Kind::dict;
      expect("<");
      while (!is(">")) {
        // Only the first entry of a list is a type; the token after it is consumed and dropped, so
        // the length does not reach the syntax tree.
        if (t.kind == ValueType::Kind::list && !t.elements.empty()) {
          take();  // the length: a number or '?'
        } else {
          t.elements.push_back(type());
        }
        if (!is(">")) expect(",");
      }
      expect(">");
      return t;
    }
    t.dataType = dataType(word, line);
    return t;
  }

  // A dimension: a decimal count; only `?` stands for an unknown one.
  int64_t dimension() {
    const Token& d = peek();
    if (d.kind != TokenKind::number) fail("expected a dimension but found " + describe(d));
    const std::string& text = d.text;
    bool digits = !text.empty();
    // The lexer accepts more than a dimension may be, so 1.5, 1e3, 0x10 and +4 are refused here. A
    // negative count must fail too, because -1 already stands for ? in the shape.
    for (char c : text) digits = digits && std::isdigit(static_cast<unsigned char>(c));
    if (!digits) {
      if (text[0] == '-') fail("negative dimension " + text);
      fail("malformed dimension " + text);
    }
    // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would
    // refuse a good dimension.
    errno = 0;
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE) fail("dimension " + text + " is out of range");
    take();
    return value;
  }

  // A declared tensor whose known dimensions already exceed the size bound is refused here, with
  // the value it declares.
  void checkSize(const ValueType& type, const std::string& name, int line) const {
    try {
      if (type.isTensor()) {
        checkedElementCount(type.shape, storageBits(type.dataType), true);
        return;
      }
      // An inner call has already turned its size error into a ModelFormatError, which the handler
      // below does not catch again, so the message shows the innermost offending type.
      for (const ValueType& element : type.elements) checkSize(element, name, line);
    } catch (const TensorSizeError& e) {
      const std::string what = name.empty() ? type.text() : "'" + name + "' (" + type.text() + ")";
      throw ModelFormatError(file_, line, what + ": " + e.what());
    }
  }

  DataType dataType(const std::string& name, int line) const {
    std::optional<DataType> d = dataTypeFromName(name);
    if (!d) throw UnsupportedModelError(file_, line, "unsupported data type '" + name + "'");
    return *d;
  }

  OperationSyntax operation() {
    OperationSyntax op;
    op.line = peek().line;
    // A name directly followed by ( is an operation without outputs, since a type is followed by <
    // or by a name. Otherwise typed outputs run up to the =, as in int32 a, int32 b = f(x = c);
    if (!(isIdentifier() && is("(", 1))) {
      while (true) {
        NamedType out;
        const int line = peek().line;
        out.type = type();
        out.name = identifier();
        checkSize(out.type, out.name, line);
        op.outputs.push_back(std::move(out));
        if (is("=")) break;
        expect(",");
      }
      expect("=");
    }
    op.type = identifier();
    expect("(");
    while (!is(")")) {
      std::string name = identifier();
      expect("=");
      op.inputs.emplace_back(std::move(name), argument());
      if (!is(")")) expect(",");
    }
    expect(")");
    if (is("[")) op.attributes = attributeBlock();
    expect(";");
    return op;
  }

  // The next token settles it: int32(3) is a literal, while a reference is followed by a comma or
  // a closing bracket. BLOBFILE( matches as well, so body() must test for it first.
  bool startsTypedLiteral() const { return isIdentifier() && (is("<", 1) || is("(", 1)); }

  ArgumentSyntax argument() {
    ArgumentSyntax arg;
    if (is("(")) {
      // Keeps x = (a) apart from x = a, since both hold one binding.
      arg.isTuple = true;
      ++pos_;
      while (!is(")")) {
        arg.bindings.push_back(binding());
        if (!is(")")) expect(",");
      }
      expect(")");
      return arg;
    }
    arg.bindings.push_back(binding());
    return arg;
  }

  Binding binding() {
    Binding b;
    if (startsTypedLiteral()) {
      b.value = typedLiteral();
    } else {
      b.name = identifier();
    }
    return b;
  }

  std::vector<std::pair<std::string, Literal>> attributeBlock() {
    std::vector<std::pair<std::string, Literal>> attributes;
    expect("[");
    while (!is("]")) {
      std::string name = identifier();
      expect("=");
      attributes.emplace_back(std::move(name), typedLiteral());
      if (!is("]")) expect(",");
    }
    expect("]");
    return attributes;
  }

  Literal typedLiteral() {
    Nesting nesting(*this);
    Literal l;
    l.kind = Literal::Kind::typed;
    l.line = peek().line;
    l.type = type();
    // The size is judged before the values are read, so an oversized type fails early. Empty
    // parentheses leave items empty, and several values need a list of their own because one body
    // at most is accepted.
    checkSize(l.type, "", l.line);
    expect("(");
    if (!is(")")) l.items.push_back(body());
    expect(")");
    return l;
  }

  Literal body() {
    Nesting nesting(*this);
    Literal l;
    l.line = peek().line;
    if (is("[") || is("(")) {
      bool list = is("[");
      l.kind = list ? Literal::Kind::list : Literal::Kind::tuple;
      ++pos_;
      const char* close = list ? "]" : ")";
      while (!is(close)) {
        l.items.push_back(body());
        if (!is(close)) expect(",");
      }
      expect(close);
      return l;
    }
    if (is("{")) {
      l.kind = Literal::Kind::dict;
      ++pos_;
      while (!is("}")) {
        expect("{");
        Literal entry;
        // Each pair becomes a two-item tuple with the key first, so {{"a", 1}, {"b", 2}} gives a
        // dict literal holding two tuples.
        entry.kind = Literal::Kind::tuple;
        entry.items.push_back(body());
        expect(",");
        entry.items.push_back(body());
        expect("}");
        l.items.push_back(std::move(entry));
        if (!is("}")) expect(",");
      }
      expect("}");
      return l;
    }
    const Token& t = peek();
    if (t.kind == TokenKind::number) {
      l.kind = Literal::Kind::number;
      l.token = take().text;
      return l;
    }
    if (t.kind == TokenKind::text) {
      l.kind = Literal::Kind::text;
      l.token = take().text;
      return l;
    }
    if (t.kind != TokenKind::identifier) fail("expected a value but found " + describe(t));
    if (t.text == "true" || t.text == "false") {
      l.kind = Literal::Kind::boolean;
      l.flag = take().text == "true";
      return l;
    }
    if (t.text == "inf" || t.text == "nan") {
      l.kind = Literal::Kind::number;
      l.token = take().text;
      return l;
    }
    if (t.text == "BLOBFILE") return blob();
    if (startsTypedLiteral()) return typedLiteral();
    fail("expected a value but found " + describe(t));
  }

  Literal blob() {
    Literal l;
    l.kind = Literal::Kind::blob;
    l.line = peek().line;
    expectIdentifier("BLOBFILE");
    expect("(");
    while (!is(")")) {
      std::string key = identifier();
      expect("=");
      Literal value = typedLiteral();
      // A field is itself a typed literal, such as offset = uint64(64), whose text sits in its
      // first item. The pointer looks into value, so it lasts for one pass of the loop.
      const Literal* scalar = value.items.empty() ? nullptr : &value.items[0];
      if (!scalar) fail("BLOBFILE " + key + " has no value");
      if (key == "path") {
        l.blobPath = scalar->token;
      } else if (key == "offset") {
        l.blobOffset = blobOffset(scalar->token);
      } else {
        fail("unknown BLOBFILE field '" + key + "'");
      }
      if (!is(")")) expect(",");
    }
    expect(")");
    return l;
  }

  // A blob offset: a non-negative decimal or 0x-hexadecimal integer that fits 64 bits.
  uint64_t blobOffset(const std::string& text) const {
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    bool valid = !text.empty();
    // Digits are checked first because strtoull alone would wrap -1 to a huge value and stop
    // silently at the dot of 1.5. With the base fixed by the prefix, 0x40 gives 64 and 010 gives
    // 10.
    for (size_t i = hex ? 2 : 0; i < text.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      valid = valid && (hex ? std::isxdigit(c) : std::isdigit(c));
    }
    errno = 0;
    const unsigned long long value = valid ? std::strtoull(text.c_str(), nullptr, hex ? 16 : 10) : 0;
    if (!valid || errno == ERANGE) fail("malformed BLOBFILE offset " + text);
    return value;
  }

  std::vector<Token> tokens_;
  const std::string& file_;
  size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace

ProgramSyntax ProgramParser::parse(std::string_view text, const std::string& fileName) {
  // Lexing finishes before parsing starts, so a bad character near the end is reported ahead of a
  // grammar mistake near the top. Both objects borrow fileName, which outlives them in this call.
  Lexer lexer(text, fileName);
  Parser parser(lexer.tokens(), fileName);
  return parser.program();
}

}  // namespace platform::mil
