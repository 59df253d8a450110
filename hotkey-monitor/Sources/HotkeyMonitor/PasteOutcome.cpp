/*
 * Turns an outcome into its output word; a value outside the four cases falls through to
 * "clipboard-only".
 */
#include "HotkeyMonitor/PasteOutcome.h"

namespace sablewick {

std::string_view PasteOutcome::rawValue() const {
  switch (value_) {
    case autoPasted:
      return "auto-pasted";
    case clipboardOnly:
      return "clipboard-only";
    case blockedSecureField:
      return "blocked-secure-field";
    case noEditableTarget:
      return "no-editable-target";
  }
  return "clipboard-only";
}

}  // namespace sablewick
