/*
 * Keeps an item's types and data as a list of pairs searched from the front. declareType and
 * setDataForType add a pair only when the type is new, so a type occurs once and keeps its first
 * position.
 */
#include "Desktop/NSPasteboardItem.h"

#include "Foundation/UnicodeText.h"

namespace platform {

std::vector<NSPasteboardType> NSPasteboardItem::types() const {
  std::vector<NSPasteboardType> names;
  for (const auto& [type, data] : entries_) names.push_back(type);
  return names;
}

std::optional<Data> NSPasteboardItem::dataForType(std::string_view type) const {
  for (const auto& [candidate, data] : entries_) {
    if (candidate == type) return data;
  }
  return std::nullopt;
}

std::optional<std::string> NSPasteboardItem::stringForType(std::string_view type) const {
  std::optional<Data> data = dataForType(type);
  // Bytes that are not valid UTF-8 count as no text, though dataForType still returns them.
  if (!data || !UnicodeText::isValidUTF8(data->view())) return std::nullopt;
  return std::string(data->view());
}

void NSPasteboardItem::setDataForType(Data data, std::string_view type) {
  for (auto& [candidate, stored] : entries_) {
    if (candidate != type) continue;
    stored = std::move(data);
    return;
  }
  entries_.emplace_back(NSPasteboardType(type), std::move(data));
}

void NSPasteboardItem::setStringForType(std::string_view text, std::string_view type) {
  setDataForType(Data(text), type);
}

void NSPasteboardItem::declareType(std::string_view type) {
  for (const auto& [candidate, data] : entries_) {
    if (candidate == type) return;
  }
  // dataForType answers for this entry as it does for an absent type; types() tells the two apart.
  entries_.emplace_back(NSPasteboardType(type), std::nullopt);
}

}  // namespace platform
