// One item on a pasteboard: an ordered list of types (uniform type identifiers such as
// "public.utf8-plain-text"), each with its data. A type may be declared without data, which a
// reader then finds missing. Items are values: changing one read from a pasteboard changes only
// the copy, and writing items puts copies on the pasteboard.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Foundation/Data.h"

namespace platform {

using NSPasteboardType = std::string;
// Plain text, as UTF-8.
inline constexpr const char* NSPasteboardTypeString = "public.utf8-plain-text";

class NSPasteboardItem {
 public:
  // The types in the order they were first declared or set.
  std::vector<NSPasteboardType> types() const;
  // The data of `type`, or nothing when the item lacks the type or holds no data for it.
  std::optional<Data> dataForType(std::string_view type) const;
  // The data of `type` read as UTF-8 text, or nothing.
  std::optional<std::string> stringForType(std::string_view type) const;

  // Sets the data of `type`, adding the type at the end when it is new.
  void setDataForType(Data data, std::string_view type);
  void setStringForType(std::string_view text, std::string_view type);
  // Adds `type` without data unless the item has it already.
  void declareType(std::string_view type);

 private:
  std::vector<std::pair<NSPasteboardType, std::optional<Data>>> entries_;
};

}  // namespace platform
