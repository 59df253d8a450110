// The general pasteboard, the system's clipboard: a list of items (NSPasteboardItem.h) that any
// application may read or replace. The simulated desktop holds its contents, takes the starting
// contents from the scenario and journals every change.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "Desktop/NSPasteboardItem.h"
#include "Foundation/Data.h"

namespace platform {

class NSPasteboard {
 public:
  static NSPasteboard& general();

  // Copies of the items, in order; empty when the pasteboard holds none.
  std::vector<NSPasteboardItem> pasteboardItems() const;
  // Removes every item and returns the new change count.
  long clearContents();
  // Replaces the contents by one item declaring `types` without data, to be set with setData.
  // The owner that would provide data on request is always none here. Returns the change count.
  long declareTypes(const std::vector<NSPasteboardType>& types);
  // Sets the data of `type` on the first item, making an item when there is none. Returns false
  // for a type the first item does not declare when it declares some.
  bool setData(Data data, std::string_view type);
  bool setString(std::string_view text, std::string_view type);
  // The text of `type` on the first item that has it, or nothing.
  std::optional<std::string> stringForType(std::string_view type) const;
  // Appends copies of `items`, each its own item.
  bool writeObjects(const std::vector<NSPasteboardItem>& items);
  // Incremented by every clearContents and declareTypes.
  long changeCount() const;

 private:
  NSPasteboard() = default;
};

}  // namespace platform
