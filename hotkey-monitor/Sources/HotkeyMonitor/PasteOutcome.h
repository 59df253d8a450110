// How a paste ended, as the desktop application reads it from the paste mode's output line.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace sablewick {

class PasteOutcome {
 public:
  enum Case : std::uint8_t {
    autoPasted,          // the text landed; the user's clipboard is back
    clipboardOnly,       // the text waits on the clipboard for the user to paste
    blockedSecureField,  // a password field has focus; the clipboard is untouched
    noEditableTarget,    // nothing took the text; it waits on the clipboard
  };

  constexpr PasteOutcome(Case value) : value_(value) {}
  constexpr operator Case() const { return value_; }

  static constexpr std::array<PasteOutcome, 4> allCases() {
    return {autoPasted, clipboardOnly, blockedSecureField, noEditableTarget};
  }

  // "auto-pasted", "clipboard-only", "blocked-secure-field" or "no-editable-target".
  std::string_view rawValue() const;

 private:
  Case value_;
};

}  // namespace sablewick
