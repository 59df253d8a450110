/*
 * Implements the string object as fixed text beside an atomic reference count that starts at one
 * for its creator. CFRetain and CFRelease move that count.
 */
#include "AudioHardware/CFString.h"

#include <atomic>

namespace platform {

struct CFStringObject {
  explicit CFStringObject(std::string_view value) : text(value) {}

  mutable std::atomic<long> references{1};
  const std::string text;
};

CFStringRef CFStringCreateWithString(std::string_view text) { return new CFStringObject(text); }

CFStringRef CFRetain(CFStringRef string) {
  if (string) string->references.fetch_add(1, std::memory_order_relaxed);
  return string;
}

void CFRelease(CFStringRef string) {
  if (!string) return;
  // fetch_sub returns the count from before the decrement, so 1 means this was the last reference.
  if (string->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete string;
}

std::string CFStringGetString(CFStringRef string) { return string ? string->text : std::string(); }

CFStringRef* CFStringHolder::out() {
  CFRelease(string_);
  string_ = nullptr;
  return &string_;
}

}  // namespace platform
