/*
 * Appends JSON text to one string while a stack of open containers tracks where the next token
 * belongs. Each value method goes through beforeValue, which separates array elements and uses up
 * the pending key of an object member, while key() separates the members themselves. Call order is
 * checked by assertions alone, so callers must keep keys, values and closes paired.
 */
#include "Foundation/JSONWriter.h"

#include <cassert>

namespace platform {

void JSONWriter::newlineAndIndent(size_t depth) {
  text_.push_back('\n');
  text_.append(2 * depth, ' ');
}

// Writes what separates a value from the one before it, and checks that a value may come here.
void JSONWriter::beforeValue() {
  if (open_.empty()) {
    assert(text_.empty() && "JSONWriter: a second top-level value");
    return;
  }
  Container& container = open_.back();
  if (container.isObject) {
    assert(container.keyWritten && "JSONWriter: a member value without a key");
    // key() has already written the member's comma and indentation, so clearing the flag is all
    // that is left; the next key() or close relies on it.
    container.keyWritten = false;
    return;
  }
  if (container.count++ > 0) text_.push_back(',');
  if (options_.prettyPrinted) newlineAndIndent(open_.size());
}

JSONWriter& JSONWriter::key(std::string_view name) {
  assert(!open_.empty() && open_.back().isObject && "JSONWriter: a key outside an object");
  Container& container = open_.back();
  assert(!container.keyWritten && "JSONWriter: two keys in a row");
  if (container.count++ > 0) text_.push_back(',');
  if (options_.prettyPrinted) newlineAndIndent(open_.size());
  text_.push_back('"');
  appendEscaped(name);
  text_.append(options_.prettyPrinted ? "\" : " : "\":");
  container.keyWritten = true;
  return *this;
}

JSONWriter& JSONWriter::beginObject() {
  // Must run before the push: the bracket is separated by the parent's state, not by that of the
  // new container.
  beforeValue();
  text_.push_back('{');
  open_.push_back({true});
  return *this;
}

JSONWriter& JSONWriter::beginArray() {
  beforeValue();
  text_.push_back('[');
  open_.push_back({false});
  return *this;
}

JSONWriter& JSONWriter::close([[maybe_unused]] bool isObject, char bracket) {
  assert(!open_.empty() && open_.back().isObject == isObject && "JSONWriter: unbalanced close");
  assert(!open_.back().keyWritten && "JSONWriter: a key without a value");
  // Read before the pop discards the count. The indentation after the pop uses the parent's depth,
  // so an array inside the top-level object closes two spaces in.
  const bool empty = open_.back().count == 0;
  open_.pop_back();
  if (options_.prettyPrinted && !empty) newlineAndIndent(open_.size());
  text_.push_back(bracket);
  return *this;
}

JSONWriter& JSONWriter::endObject() { return close(true, '}'); }

JSONWriter& JSONWriter::endArray() { return close(false, ']'); }

JSONWriter& JSONWriter::string(std::string_view value) {
  beforeValue();
  text_.push_back('"');
  appendEscaped(value);
  text_.push_back('"');
  return *this;
}

JSONWriter& JSONWriter::number(std::string_view text) {
  assert(!text.empty() && "JSONWriter: an empty number");
  beforeValue();
  text_.append(text);
  return *this;
}

JSONWriter& JSONWriter::boolean(bool value) {
  beforeValue();
  text_.append(value ? "true" : "false");
  return *this;
}

JSONWriter& JSONWriter::null() {
  beforeValue();
  text_.append("null");
  return *this;
}

void JSONWriter::appendEscaped(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char c : value) {
    // Where char is signed, UTF-8 bytes above 0x7F are negative and would pass for control
    // characters in the test below.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': text_.append("\\\""); continue;
      case '\\': text_.append("\\\\"); continue;
      case '\b': text_.append("\\b"); continue;
      case '\f': text_.append("\\f"); continue;
      case '\n': text_.append("\\n"); continue;
      case '\r': text_.append("\\r"); continue;
      case '\t': text_.append("\\t"); continue;
      case '/':
        text_.append(options_.escapesSlashes ? "\\/" : "/");
        continue;
      default:
        break;
    }
    if (byte < 0x20) {
      text_.append("\\u00");
      text_.push_back(kHex[byte >> 4]);
      text_.push_back(kHex[byte & 0x0F]);
      continue;
    }
    text_.push_back(c);
  }
}

}  // namespace platform
