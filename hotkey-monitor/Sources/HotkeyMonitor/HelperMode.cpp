/*
 * Translates the argument list into one mode value, with the program path at index 0, the mode
 * word at 1 and the mode's own arguments from 2 on. HelperMode::parse picks the mode and leaves
 * the two longer forms to parseMonitor and parsePaste. Nothing is carried out here, so invalid
 * input is turned down before any operation begins.
 */
#include "HotkeyMonitor/HelperMode.h"

#include <array>
#include <string_view>
#include <utility>

#include "Foundation/Base64.h"
#include "Foundation/UnicodeText.h"

namespace sablewick {

namespace {

namespace ModifierFlag = platform::NSEventModifierFlag;

constexpr std::array<std::pair<std::string_view, platform::NSEventModifierFlags>, 5> kKeyWords = {{
    {"fn", ModifierFlag::function},
    {"control", ModifierFlag::control},
    {"option", ModifierFlag::option},
    {"command", ModifierFlag::command},
    {"shift", ModifierFlag::shift},
}};

// Words match exactly, including case: "fn" is found, "Fn" is not.
std::optional<platform::NSEventModifierFlags> maskOfKeyWord(std::string_view word) {
  for (const auto& [keyWord, mask] : kKeyWords) {
    if (keyWord == word) return mask;
  }
  return std::nullopt;
}

std::optional<HelperMode> parseMonitor(const std::vector<std::string>& arguments) {
  if (arguments.size() <= 2) return HelperMode(HelperMode::Monitor{ModifierFlag::function});
  platform::NSEventModifierFlags flags = 0;
  // The masks are combined with OR, so order and repetition do not matter: "control option" and
  // "option control control" give the same flags. One unknown word rejects the whole list.
  for (std::size_t index = 2; index < arguments.size(); ++index) {
    std::optional<platform::NSEventModifierFlags> mask = maskOfKeyWord(arguments[index]);
    if (!mask) return std::nullopt;
    flags |= *mask;
  }
  return HelperMode(HelperMode::Monitor{flags});
}

std::optional<HelperMode> parsePaste(const std::vector<std::string>& arguments) {
  // The target's place must be filled even when there is no target: an empty argument 2 stands for
  // none, and the text is still taken from argument 3.
  if (arguments.size() < 4) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> bytes = platform::Base64::decoded(arguments[3]);
  if (!bytes) return std::nullopt;
  std::string text(bytes->begin(), bytes->end());
  if (!platform::UnicodeText::isValidUTF8(text)) return std::nullopt;
  std::optional<std::string> target;
  if (!arguments[2].empty()) target = arguments[2];
  return HelperMode(HelperMode::Paste{std::move(target), std::move(text)});
}

}  // namespace

std::optional<HelperMode> HelperMode::parse(const std::vector<std::string>& arguments) {
  // A bare program path means the same as "monitor" without key words: watch the function key.
  if (arguments.size() < 2) return HelperMode(Monitor{ModifierFlag::function});
  const std::string& mode = arguments[1];
  if (mode == "monitor") return parseMonitor(arguments);
  if (mode == "frontmost-bundle-id") return HelperMode(FrontmostBundleId{});
  if (mode == "activate") {
    if (arguments.size() < 3) return std::nullopt;
    return HelperMode(Activate{arguments[2]});
  }
  if (mode == "paste") return parsePaste(arguments);
  if (mode == "text-field-context") {
    std::optional<std::string> bundleId;
    // The target is optional here, so a missing argument and an empty one both mean whatever has
    // focus.
    if (arguments.size() >= 3 && !arguments[2].empty()) bundleId = arguments[2];
    return HelperMode(TextFieldContext{std::move(bundleId)});
  }
  return std::nullopt;
}

}  // namespace sablewick
