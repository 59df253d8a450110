// ClipboardManager keeps the user's clipboard aside while a paste borrows it, and puts it back
// afterwards: every item with every type that had data, each item restored as an item of its own
// in the original order, so nothing the user copied is merged or lost.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "Desktop/NSPasteboardItem.h"
#include "Foundation/Data.h"

namespace sablewick {

class ClipboardManager {
 public:
  // Replaces what was saved before by the general pasteboard's items: per item, the types that
  // have data, in order, and that data.
  void saveClipboard();
  // Clears the pasteboard and writes the saved items back, then forgets them. With nothing saved
  // (the clipboard was empty) the pasteboard stays empty.
  void restoreClipboard();
  // Clears the pasteboard and puts `text` on it as plain text.
  void clearAndWriteText(const std::string& text);

 private:
  // One entry per saved item.
  std::vector<std::vector<platform::NSPasteboardType>> savedTypes_;
  std::vector<std::map<platform::NSPasteboardType, platform::Data>> savedData_;
};

}  // namespace sablewick
