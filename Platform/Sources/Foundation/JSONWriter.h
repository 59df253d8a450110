// JSONWriter builds JSON text whose bytes are fixed: members in the order they are written, the
// escaping of "/" chosen by the caller, numbers in the caller's own formatting. Use it for every
// file or line the system writes byte for byte; JSON it only reads goes through a parser instead.
//
//   JSONWriter json;
//   json.beginObject().key("modelId").string("a/b").key("count").number("3").endObject();
//   json.text();  // {"modelId":"a\/b","count":3}
//
// Strings are escaped as the platform's JSON encoder escapes them: \" and \\, the short forms \b
// \f \n \r \t, other control characters as \u00xx (lower-case hex), "/" as "\/" when
// escapesSlashes is set, and every other byte, UTF-8 included, as it stands. Strings must be
// valid UTF-8.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

class JSONWriter {
 public:
  struct Options {
    // Writes "/" as "\/", as the platform's JSON encoder does by default.
    bool escapesSlashes = true;
    // Two-space indentation, one member or element per line and " : " after keys. Empty
    // containers stay "{}" and "[]".
    bool prettyPrinted = false;
  };

  JSONWriter() : JSONWriter(Options{}) {}
  explicit JSONWriter(Options options) : options_(options) {}

  JSONWriter& beginObject();
  JSONWriter& endObject();
  JSONWriter& beginArray();
  JSONWriter& endArray();
  // The name of the next member; only inside an object, and followed by exactly one value.
  JSONWriter& key(std::string_view name);
  JSONWriter& string(std::string_view value);
  // `text` is written as it stands: a JSON number the caller has formatted (never NaN or inf).
  JSONWriter& number(std::string_view text);
  JSONWriter& boolean(bool value);
  JSONWriter& null();

  // The text written so far; complete once every container is closed.
  const std::string& text() const { return text_; }

 private:
  struct Container {
    bool isObject;
    size_t count = 0;
    bool keyWritten = false;
  };

  void beforeValue();
  void newlineAndIndent(size_t depth);
  void appendEscaped(std::string_view value);
  JSONWriter& close(bool isObject, char bracket);

  Options options_;
  std::string text_;
  std::vector<Container> open_;
};

}  // namespace platform
