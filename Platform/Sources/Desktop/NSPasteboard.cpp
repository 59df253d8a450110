/*
 * Serves the general pasteboard without holding contents itself: reads copy the items out of the
 * simulated desktop, and writes pass it a closure that edits the items in place under its lock.
 * The closure's result decides whether the change is journaled, and a separate flag whether the
 * change count goes up.
 */
#include "Desktop/NSPasteboard.h"

#include <algorithm>

#include "Desktop/SimulatedDesktop.h"

namespace platform {

NSPasteboard& NSPasteboard::general() {
  static NSPasteboard pasteboard;
  return pasteboard;
}

std::vector<NSPasteboardItem> NSPasteboard::pasteboardItems() const {
  return SimulatedDesktop::shared().pasteboardItems();
}

long NSPasteboard::clearContents() {
  return SimulatedDesktop::shared().changePasteboard(
      [](std::vector<NSPasteboardItem>& items) {
        items.clear();
        return true;
      },
      true);
}

long NSPasteboard::declareTypes(const std::vector<NSPasteboardType>& types) {
  return SimulatedDesktop::shared().changePasteboard(
      [&](std::vector<NSPasteboardItem>& items) {
        NSPasteboardItem item;
        for (const NSPasteboardType& type : types) item.declareType(type);
        items.assign(1, item);
        return true;
      },
      true);
}

// The closure's result comes back through `succeeded`, since changePasteboard itself returns the
// change count.
bool NSPasteboard::setData(Data data, std::string_view type) {
  bool succeeded = false;
  SimulatedDesktop::shared().changePasteboard(
      [&](std::vector<NSPasteboardItem>& items) {
        if (items.empty()) items.emplace_back();
        NSPasteboardItem& first = items.front();
        const std::vector<NSPasteboardType> declared = first.types();
        const bool isDeclared = std::find(declared.begin(), declared.end(), type) != declared.end();
        // An item that declares no types takes any; after declaring only "a", setting "b" is
        // refused and the contents stay as they are.
        if (!declared.empty() && !isDeclared) return false;
        first.setDataForType(data, type);
        return true;
      },
      false, &succeeded);
  return succeeded;
}

bool NSPasteboard::setString(std::string_view text, std::string_view type) {
  return setData(Data(text), type);
}

std::optional<std::string> NSPasteboard::stringForType(std::string_view type) const {
  for (const NSPasteboardItem& item : pasteboardItems()) {
    if (std::optional<std::string> text = item.stringForType(type)) return text;
  }
  return std::nullopt;
}

// Leaves the change count alone, so a caller comparing counts notices the clearContents before a
// write, not the write.
bool NSPasteboard::writeObjects(const std::vector<NSPasteboardItem>& items) {
  SimulatedDesktop::shared().changePasteboard(
      [&](std::vector<NSPasteboardItem>& contents) {
        contents.insert(contents.end(), items.begin(), items.end());
        return true;
      },
      false);
  return true;
}

long NSPasteboard::changeCount() const { return SimulatedDesktop::shared().pasteboardChangeCount(); }

}  // namespace platform
