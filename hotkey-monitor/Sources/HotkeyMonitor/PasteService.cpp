/*
 * Finds the focused element through accessibility, then either reads its text and selection or
 * pastes into it with a synthetic Command-V. paste runs in a fixed order: check trust, activate
 * the target, find the element, rule out secure fields, start the verifier, save and replace the
 * clipboard, post the keys, look for evidence. Each early exit after the save leaves the dictated
 * text on the clipboard, and the saved contents go back only after a confirmed paste. The reads
 * share resolvedFocusedElement, which retries while focus settles.
 */
#include "HotkeyMonitor/PasteService.h"

#include <chrono>
#include <memory>
#include <vector>

#include "Accessibility/AXAttributeReads.h"
#include "Accessibility/AXTrust.h"
#include "Concurrency/MachineClock.h"
#include "Concurrency/RunLoop.h"
#include "Desktop/CGEvent.h"
#include "Desktop/NSRunningApplication.h"
#include "Desktop/NSWorkspace.h"
#include "Foundation/UnicodeText.h"
#include "HotkeyMonitor/PasteVerifier.h"

namespace sablewick {

namespace {

using namespace std::chrono_literals;
using platform::AXUIElement;
using platform::NSRunningApplication;

constexpr platform::Clock::Duration kActivationPause = 100ms;
constexpr int kFocusAttempts = 5;
constexpr platform::Clock::Duration kFocusRetryPause = 50ms;
constexpr platform::Clock::Duration kEvidenceWait = 700ms;
constexpr platform::Clock::Duration kRestoreDelay = 500ms;
constexpr platform::Clock::Duration kRunLoopSlice = 10ms;
constexpr platform::CGKeyCode kVKeyCode = 9;

void sleepFor(platform::Clock::Duration duration) { platform::machineClock()->sleepFor(duration); }

std::shared_ptr<NSRunningApplication> firstRunningApplication(const std::string& bundleId) {
  std::vector<std::shared_ptr<NSRunningApplication>> applications =
      NSRunningApplication::runningApplicationsWithBundleIdentifier(bundleId);
  return applications.empty() ? nullptr : applications.front();
}

// Compares process identifiers, so two running instances of one application are told apart.
bool isFrontmost(const NSRunningApplication& application) {
  std::shared_ptr<NSRunningApplication> frontmost =
      platform::NSWorkspace::shared().frontmostApplication();
  return frontmost && frontmost->processIdentifier() == application.processIdentifier();
}

void promptForTrust() { platform::AXIsProcessTrustedWithOptions({.prompt = true}); }

// Gives nothing when the process cannot be read or is not a running application; such an element
// then never matches a requested target.
std::optional<std::string> bundleIdOfOwner(const AXUIElement& element) {
  pid_t pid = 0;
  if (platform::AXUIElementGetPid(element, pid) != platform::AXError::success) return std::nullopt;
  std::shared_ptr<NSRunningApplication> owner =
      NSRunningApplication::runningApplicationWithProcessIdentifier(pid);
  return owner ? owner->bundleIdentifier() : std::nullopt;
}

// The focused element of the first running application with `bundleId`, when that runs.
std::optional<AXUIElement> focusedElementOfApplication(const std::string& bundleId) {
  std::shared_ptr<NSRunningApplication> application = firstRunningApplication(bundleId);
  if (!application || application->isTerminated()) return std::nullopt;
  return copyElement("AXFocusedUIElement",
                     platform::AXUIElementCreateApplication(application->processIdentifier()));
}

// A character can hold several scalars, and the first one decides: a carriage return with its line
// feed is judged by the carriage return.
bool isWhiteSpaceOrLineBreak(const std::string& character) {
  std::u32string scalars = platform::UnicodeText::unicodeScalars(character);
  return !scalars.empty() && platform::UnicodeText::isWhiteSpace(scalars.front());
}

// Whether text pasted at `location` (UTF-16 units) of `value` would join the character before it.
// A location inside a character (between the halves of a surrogate pair, before a combining
// mark) is never joined.
bool needsLeadingSpace(const std::string& value, long location) {
  // In "Hello" with location 5 the offset reaches 5 at "o", so a space is needed; in "Hello " with
  // location 6 the last character is the space, so none is. With "a" and an emoji of two units,
  // location 2 falls between the offsets 1 and 3 and gives false.
  const long length = static_cast<long>(platform::UnicodeText::utf16Count(value));
  if (location < 1 || location > length) return false;
  long offset = 0;
  for (const std::string& character : platform::UnicodeText::characters(value)) {
    offset += static_cast<long>(platform::UnicodeText::utf16Count(character));
    if (offset == location) return !isWhiteSpaceOrLineBreak(character);
    if (offset > location) return false;
  }
  return false;
}

}  // namespace

const std::set<std::string>& PasteService::secureTextInputRoles() {
  static const std::set<std::string> roles = {"AXSecureTextField"};
  return roles;
}

PasteOutcome PasteService::paste(const std::string& text,
                                 const std::optional<std::string>& targetBundleId) {
  // Without accessibility trust the focused element cannot be inspected, so the user is prompted
  // and the text is left for a manual paste.
  if (!platform::AXIsProcessTrusted()) {
    promptForTrust();
    clipboardManager_.clearAndWriteText(text);
    return PasteOutcome::clipboardOnly;
  }
  if (targetBundleId) {
    std::shared_ptr<NSRunningApplication> target = firstRunningApplication(*targetBundleId);
    // A target that is not running is not launched: the search below then finds no element of it
    // and the outcome is noEditableTarget.
    if (target && !target->isTerminated() && !isFrontmost(*target)) {
      target->activate();
      sleepFor(kActivationPause);
    }
  }
  std::optional<AXUIElement> element = resolvedFocusedElement(targetBundleId);
  if (!element) {
    clipboardManager_.clearAndWriteText(text);
    return PasteOutcome::noEditableTarget;
  }
  std::optional<std::string> role = focusedRole(*element);
  // This comes before the clipboard is saved or replaced, so a blocked paste leaves it as it was.
  if (role && secureTextInputRoles().contains(*role)) return PasteOutcome::blockedSecureField;

  // Observation begins before the keys are posted, so that a quick reaction of the target is not
  // missed. A failure here does not stop the paste; it only means that success cannot be confirmed
  // later.
  PasteVerifier verifier;
  bool observing = false;
  pid_t pid = 0;
  if (platform::AXUIElementGetPid(*element, pid) == platform::AXError::success) {
    observing = verifier.start(pid, *element);
  }
  // Read before the keystroke, as the reference against which didPasteLandInFocusedTarget detects
  // a change.
  const std::optional<std::string> baseline = copyString("AXValue", *element);
  std::string textToPaste = text;
  std::optional<std::string> value = copyString("AXValue", *element);
  if (value && !value->empty()) {
    std::optional<platform::CFRange> range = copyRange("AXSelectedTextRange", *element);
    // The location is where a selection starts, so with text selected the character before the
    // selection decides, since the paste replaces the selection itself.
    if (range && needsLeadingSpace(*value, range->location)) textToPaste = " " + text;
  }
  // The save must precede the write, or the dictated text would be saved in place of the user's
  // contents.
  clipboardManager_.saveClipboard();
  clipboardManager_.clearAndWriteText(textToPaste);
  // Notifications handled before this call are ignored; arming has to happen before the keys go
  // out, so that their effect counts.
  verifier.arm();

  std::shared_ptr<platform::CGEvent> keyDown = platform::CGEventCreateKeyboardEvent(kVKeyCode, true);
  std::shared_ptr<platform::CGEvent> keyUp = platform::CGEventCreateKeyboardEvent(kVKeyCode, false);
  if (!keyDown || !keyUp) {
    // Writes the text again without the added space, which was meant for this caret position and
    // not for wherever the user pastes by hand.
    clipboardManager_.clearAndWriteText(text);
    return PasteOutcome::clipboardOnly;
  }
  // The Command flag on both events makes this Command-V without separate events for the Command
  // key.
  platform::CGEventSetFlags(*keyDown, platform::CGEventFlag::maskCommand);
  platform::CGEventSetFlags(*keyUp, platform::CGEventFlag::maskCommand);
  // The target may have lost the front since it was activated; Command-V would then paste into
  // whatever application took its place.
  if (targetBundleId && frontmostBundleId() != targetBundleId) {
    clipboardManager_.clearAndWriteText(text);
    return PasteOutcome::clipboardOnly;
  }
  platform::CGEventPost(platform::CGEventTapLocation::hidEventTap, *keyDown);
  platform::CGEventPost(platform::CGEventTapLocation::hidEventTap, *keyUp);
  // The keystroke has been posted, but with no observer running the result is reported as
  // unconfirmed and the text stays available.
  if (!observing) {
    clipboardManager_.clearAndWriteText(text);
    return PasteOutcome::clipboardOnly;
  }
  const bool evidence = verifier.waitForPasteEvidence(kEvidenceWait);
  // The slower comparison of values runs only when no notification came. It looks for `text`, not
  // `textToPaste`, so it matches with or without the leading space.
  if (!evidence && !didPasteLandInFocusedTarget(*element, targetBundleId, baseline, text)) {
    clipboardManager_.clearAndWriteText(text);
    return PasteOutcome::noEditableTarget;
  }
  restoreClipboardAfterDelay();
  return PasteOutcome::autoPasted;
}

std::optional<TextFieldContext> PasteService::textFieldContext(
    const std::optional<std::string>& targetBundleId) {
  if (!platform::AXIsProcessTrusted()) {
    promptForTrust();
    return std::nullopt;
  }
  std::optional<AXUIElement> element = resolvedFocusedElement(targetBundleId);
  if (!element) return std::nullopt;
  std::optional<std::string> role = focusedRole(*element);
  // The role is checked before the value is read, so the content of a secure field is not
  // requested.
  if (role && secureTextInputRoles().contains(*role)) return std::nullopt;
  std::optional<std::string> value = copyString("AXValue", *element);
  if (!value) return std::nullopt;
  std::optional<platform::CFRange> range = copyRange("AXSelectedTextRange", *element);
  if (!range) return std::nullopt;
  const long length = static_cast<long>(platform::UnicodeText::utf16Count(*value));
  // Subtracting avoids an overflow in location + length. For a text of 5 units, location 3 with
  // length 2 passes (3 <= 3), while location 4 with length 2 fails (4 <= 3).
  const bool withinText = range->location >= 0 && range->length >= 0 &&
                          range->location <= length - range->length;
  if (!withinText) return std::nullopt;
  return TextFieldContext{range->length, range->location, *value};
}

void PasteService::activate(const std::string& bundleId) {
  if (bundleId.empty()) return;
  std::shared_ptr<NSRunningApplication> application = firstRunningApplication(bundleId);
  if (!application || application->isTerminated() || isFrontmost(*application)) return;
  application->activate();
  // Activation takes effect asynchronously, so the caller gets control back only after the
  // application has had a moment to come forward.
  sleepFor(kActivationPause);
}

std::optional<std::string> PasteService::frontmostBundleId() {
  std::shared_ptr<NSRunningApplication> frontmost =
      platform::NSWorkspace::shared().frontmostApplication();
  return frontmost ? frontmost->bundleIdentifier() : std::nullopt;
}

// Each attempt asks for the system-wide focus first and accepts it if no target was named or the
// target owns it. Otherwise it asks the target application for its own focused element, which can
// succeed while another application is in front.
std::optional<AXUIElement> PasteService::resolvedFocusedElement(
    const std::optional<std::string>& bundleId) {
  for (int attempt = 0; attempt < kFocusAttempts; ++attempt) {
    std::optional<AXUIElement> focused =
        copyElement("AXFocusedUIElement", platform::AXUIElementCreateSystemWide());
    if (focused && (!bundleId || bundleIdOfOwner(*focused) == bundleId)) return focused;
    if (bundleId) {
      if (std::optional<AXUIElement> applicationFocus = focusedElementOfApplication(*bundleId)) {
        return applicationFocus;
      }
    }
    // The pause also follows the last attempt, so a search without result waits 5 × 50 = 250 ms in
    // all.
    sleepFor(kFocusRetryPause);
  }
  return std::nullopt;
}

std::optional<std::string> PasteService::focusedRole(const AXUIElement& element) {
  return copyString("AXRole", element);
}

bool PasteService::didPasteLandInFocusedTarget(const AXUIElement& originalFocusedElement,
                                               const std::optional<std::string>& bundleId,
                                               const std::optional<std::string>& baselineValue,
                                               const std::string& pastedText) {
  // The original element is checked first, then the one focused now, because a paste can move the
  // focus or replace the field. The second must belong to the target when one is named.
  std::vector<AXUIElement> candidates = {originalFocusedElement};
  auto addCandidate = [&](const std::optional<AXUIElement>& element) {
    if (element && *element != originalFocusedElement) candidates.push_back(*element);
  };
  std::optional<AXUIElement> focused =
      copyElement("AXFocusedUIElement", platform::AXUIElementCreateSystemWide());
  if (focused && (!bundleId || bundleIdOfOwner(*focused) == bundleId)) {
    addCandidate(focused);
  } else if (bundleId) {
    addCandidate(focusedElementOfApplication(*bundleId));
  }
  const std::string reference = baselineValue.value_or("");
  for (const AXUIElement& candidate : candidates) {
    std::optional<std::string> value = copyString("AXValue", candidate);
    // An unchanged value proves nothing, even if it contains the text: a field that read "ok"
    // before and after pasting "ok" is skipped. With "Hi" as reference, "Hi there" differs and
    // contains "there", so it counts. A missing baseline is treated as empty.
    if (!value || *value == reference) continue;
    if (value->find(pastedText) != std::string::npos) return true;
  }
  return false;
}

// The target handles Command-V in its own time and reads the clipboard then; restoring at once
// could make it paste the old contents. The clock ends the loop, so slices that return early do
// not shorten the 500 ms.
void PasteService::restoreClipboardAfterDelay() {
  std::shared_ptr<platform::Clock> clock = platform::machineClock();
  const platform::Clock::Instant deadline = platform::Clock::deadlineAfter(clock->now(), kRestoreDelay);
  while (clock->now() < deadline) {
    platform::RunLoop::current().runUntil(platform::Clock::deadlineAfter(clock->now(), kRunLoopSlice));
  }
  clipboardManager_.restoreClipboard();
}

}  // namespace sablewick
