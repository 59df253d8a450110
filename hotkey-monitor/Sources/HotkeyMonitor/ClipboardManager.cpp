/*
 * Copies the general pasteboard's items into two parallel lists, one of types and one of data by
 * type, and later builds fresh items from them. The same index in both lists means the same item,
 * so the two are filled, emptied and read together. In a paste, the save has to come before
 * clearAndWriteText, which wipes what the save reads.
 */
#include "HotkeyMonitor/ClipboardManager.h"

#include "Desktop/NSPasteboard.h"

namespace sablewick {

using platform::NSPasteboard;
using platform::NSPasteboardItem;
using platform::NSPasteboardType;

void ClipboardManager::saveClipboard() {
  savedTypes_.clear();
  savedData_.clear();
  for (const NSPasteboardItem& item : NSPasteboard::general().pasteboardItems()) {
    std::vector<NSPasteboardType> types;
    std::map<NSPasteboardType, platform::Data> data;
    for (const NSPasteboardType& type : item.types()) {
      std::optional<platform::Data> bytes = item.dataForType(type);
      // A type without data stays out of both containers, so `at` in restoreClipboard finds an
      // entry for each type listed.
      if (!bytes) continue;
      types.push_back(type);
      data.emplace(type, *bytes);
    }
    savedTypes_.push_back(std::move(types));
    savedData_.push_back(std::move(data));
  }
}

void ClipboardManager::restoreClipboard() {
  NSPasteboard& pasteboard = NSPasteboard::general();
  pasteboard.clearContents();
  if (savedTypes_.empty()) return;
  std::vector<NSPasteboardItem> items;
  for (std::size_t index = 0; index < savedTypes_.size(); ++index) {
    NSPasteboardItem item;
    for (const NSPasteboardType& type : savedTypes_[index]) {
      item.setDataForType(savedData_[index].at(type), type);
    }
    items.push_back(std::move(item));
  }
  pasteboard.writeObjects(items);
  savedTypes_.clear();
  savedData_.clear();
}

void ClipboardManager::clearAndWriteText(const std::string& text) {
  NSPasteboard& pasteboard = NSPasteboard::general();
  pasteboard.clearContents();
  pasteboard.setString(text, platform::NSPasteboardTypeString);
}

}  // namespace sablewick
