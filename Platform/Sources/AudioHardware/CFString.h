// CFStringRef is the reference-counted string object that string-valued hardware properties hand
// out (device UIDs and names) and that audio-queue properties take. A reference from a Create
// function or from a property read belongs to the caller, who gives it back with CFRelease.
// CFStringHolder does that automatically.
#pragma once

#include <string>
#include <string_view>

namespace platform {

struct CFStringObject;
using CFStringRef = const CFStringObject*;

// A new string holding `text` (UTF-8), with one reference for the caller.
CFStringRef CFStringCreateWithString(std::string_view text);
// Takes one more reference and returns `string`. Null is returned as null.
CFStringRef CFRetain(CFStringRef string);
// Gives one reference back; the last one frees the string. Null is ignored.
void CFRelease(CFStringRef string);
// The string's UTF-8 text; empty for null.
std::string CFStringGetString(CFStringRef string);

// Owns one reference to a string object.
class CFStringHolder {
 public:
  CFStringHolder() = default;
  // Takes over the reference the caller holds.
  static CFStringHolder adopt(CFStringRef string) { return CFStringHolder(string); }
  explicit CFStringHolder(std::string_view text) : string_(CFStringCreateWithString(text)) {}
  ~CFStringHolder() { CFRelease(string_); }
  CFStringHolder(const CFStringHolder& other) : string_(CFRetain(other.string_)) {}
  CFStringHolder& operator=(CFStringHolder other) {
    std::swap(string_, other.string_);
    return *this;
  }

  CFStringRef get() const { return string_; }
  // Where a property read writes the reference it hands out; releases the current one first.
  CFStringRef* out();
  std::string string() const { return CFStringGetString(string_); }

 private:
  explicit CFStringHolder(CFStringRef string) : string_(string) {}

  CFStringRef string_ = nullptr;
};

}  // namespace platform
