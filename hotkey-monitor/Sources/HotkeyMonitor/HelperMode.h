// HelperMode is what the command line of sablewick-hotkey-monitor asks for: the long-running chord
// monitor or one of the one-shot operations of PasteService.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "Desktop/NSEvent.h"

namespace sablewick {

class HelperMode {
 public:
  // Report when all of `flags` are held together, and when one is let go.
  struct Monitor {
    platform::NSEventModifierFlags flags;
  };
  struct Activate {
    std::string bundleId;
  };
  struct Paste {
    std::optional<std::string> targetBundleId;
    std::string text;
  };
  struct TextFieldContext {
    std::optional<std::string> bundleId;
  };
  struct FrontmostBundleId {};

  using Value = std::variant<Monitor, Activate, Paste, TextFieldContext, FrontmostBundleId>;

  explicit HelperMode(Value value) : value_(std::move(value)) {}

  // The mode `arguments` (the program path first) ask for, or nothing when they are invalid: an
  // unknown mode word or monitor key word, a missing required argument, or a paste text that is
  // not strict Base64 of UTF-8 bytes.
  static std::optional<HelperMode> parse(const std::vector<std::string>& arguments);

  const Value& value() const { return value_; }

 private:
  Value value_;
};

}  // namespace sablewick
