// PasteService delivers dictated text into another application: paste puts the text into the
// focused text field of a target application by placing it on the clipboard and posting
// Command-V, verifies through accessibility that it landed, and gives the user's clipboard back.
// It also reports the focused field's text and selection, brings an application to the front and
// names the frontmost application. Everything runs on the main thread and blocks it for bounded
// times: about 1.55 s for an automatic paste.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "Accessibility/AXUIElement.h"
#include "HotkeyMonitor/ClipboardManager.h"
#include "HotkeyMonitor/PasteOutcome.h"
#include "HotkeyMonitor/TextFieldContext.h"

namespace sablewick {

class PasteService {
 public:
  // Pastes `text` into the focused element of the application with `targetBundleId` (of whatever
  // has focus when none is given). The text stays on the clipboard for every outcome but
  // autoPasted and blockedSecureField; it is pasted after a space when it would otherwise join
  // the word before the caret. The keystroke is posted only while the target is frontmost, so
  // the text never lands in another application.
  PasteOutcome paste(const std::string& text, const std::optional<std::string>& targetBundleId);
  // The focused field's text and selection; none without trust, without a focused element, for a
  // secure field, or when the field has no text or selection.
  std::optional<TextFieldContext> textFieldContext(const std::optional<std::string>& targetBundleId);
  // Brings the first running application with `bundleId` to the front unless it is already there;
  // an empty id, a missing or terminated application do nothing.
  void activate(const std::string& bundleId);
  // The frontmost application's bundle identifier, or none.
  std::optional<std::string> frontmostBundleId();

  // The accessibility roles of fields whose content must never be touched: "AXSecureTextField".
  static const std::set<std::string>& secureTextInputRoles();

 private:
  std::optional<platform::AXUIElement> resolvedFocusedElement(
      const std::optional<std::string>& bundleId);
  std::optional<std::string> focusedRole(const platform::AXUIElement& element);
  bool didPasteLandInFocusedTarget(const platform::AXUIElement& originalFocusedElement,
                                   const std::optional<std::string>& bundleId,
                                   const std::optional<std::string>& baselineValue,
                                   const std::string& pastedText);
  void restoreClipboardAfterDelay();

  ClipboardManager clipboardManager_;
};

}  // namespace sablewick
