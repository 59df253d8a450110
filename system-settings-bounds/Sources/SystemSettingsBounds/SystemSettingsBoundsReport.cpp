/*
 * Turns a window list into the rounded bounds of the first usable settings window, or into a
 * reason why there is none, and renders either as JSON. The shape of the whole list is checked
 * before any window is judged; after that, a window with the wrong owner, layer or rectangle only
 * moves the search on.
 */
#include "SystemSettingsBounds/SystemSettingsBoundsReport.h"

#include <cmath>

#include "Desktop/CGGeometry.h"
#include "Desktop/CGWindowList.h"
#include "Desktop/PropertyList.h"
#include "Foundation/JSONWriter.h"

namespace sablewick {

namespace {

using platform::PropertyList;

// The settings application's window owner name, in both its present and its former spelling.
bool isSettingsOwner(const PropertyList& window) {
  const PropertyList* owner = window.valueForKey(platform::kCGWindowOwnerName);
  const std::string* name = owner ? owner->stringValue() : nullptr;
  return name && (*name == "System Settings" || *name == "System Preferences");
}

bool isNormalLayer(const PropertyList& window) {
  // A window without a layer does not count as layer 0.
  const PropertyList* layer = window.valueForKey(platform::kCGWindowLayer);
  return layer && layer->integerValue() == 0;
}

// `value` rounded half away from zero, or nothing when the result is not a 64-bit integer.
std::optional<std::int64_t> roundedCoordinate(double value) {
  const double rounded = std::round(value);
  constexpr double kLimit = 9223372036854775807.0;  // 2^63, the first double past the range
  // Written as a negation so that NaN, which fails both comparisons, is refused as well. The lower
  // end is included because -2^63 fits in 64 bits; casting a value outside the range would be
  // undefined behaviour.
  if (!(rounded >= -kLimit && rounded < kLimit)) return std::nullopt;
  return static_cast<std::int64_t>(rounded);
}

std::optional<SystemSettingsBoundsReport::Bounds> boundsOf(const PropertyList& window) {
  const PropertyList* dictionary = window.valueForKey(platform::kCGWindowBounds);
  platform::CGRect rect;
  if (!dictionary || !dictionary->dictionaryValue() ||
      !platform::CGRectMakeWithDictionaryRepresentation(*dictionary, rect)) {
    return std::nullopt;
  }
  // Sizes are judged before rounding, and the negated form refuses NaN too.
  if (!(rect.width() > 0) || !(rect.height() > 0)) return std::nullopt;
  std::optional<std::int64_t> x = roundedCoordinate(rect.origin.x);
  std::optional<std::int64_t> y = roundedCoordinate(rect.origin.y);
  std::optional<std::int64_t> width = roundedCoordinate(rect.width());
  std::optional<std::int64_t> height = roundedCoordinate(rect.height());
  // One coordinate out of range discards the whole rectangle, so bounds are never partly filled.
  if (!x || !y || !width || !height) return std::nullopt;
  return SystemSettingsBoundsReport::Bounds{*x, *y, *width, *height};
}

SystemSettingsBoundsReport notFound(std::string reason) {
  return SystemSettingsBoundsReport{std::nullopt, std::move(reason)};
}

}  // namespace

SystemSettingsBoundsReport SystemSettingsBoundsReport::fromWindowList(
    const std::optional<PropertyList>& list) {
  const PropertyList::Array* windows = list ? list->arrayValue() : nullptr;
  if (!windows) return notFound("window-list-unavailable");
  // A separate pass, so that one malformed entry makes the list unavailable even when a good
  // settings window stands before it.
  for (const PropertyList& window : *windows) {
    if (!window.dictionaryValue()) return notFound("window-list-unavailable");
  }
  if (windows->empty()) return notFound("window-list-empty");
  for (const PropertyList& window : *windows) {
    if (!isSettingsOwner(window) || !isNormalLayer(window)) continue;
    // A rectangle that cannot be used does not end the search: a settings window of height 0
    // followed by one of 2 by 2 reports the second.
    if (std::optional<Bounds> bounds = boundsOf(window)) return {bounds, {}};
  }
  return notFound("system-settings-window-not-found");
}

std::string SystemSettingsBoundsReport::json() const {
  platform::JSONWriter writer;
  writer.beginObject().key("found").boolean(bounds.has_value());
  if (bounds) {
    // The calls are in alphabetical order and the tests compare the text exactly, so a new key has
    // to go in at its sorted place.
    writer.key("height").number(std::to_string(bounds->height));
    writer.key("width").number(std::to_string(bounds->width));
    writer.key("x").number(std::to_string(bounds->x));
    writer.key("y").number(std::to_string(bounds->y));
  } else {
    writer.key("reason").string(reason);
  }
  writer.endObject();
  return writer.text();
}

}  // namespace sablewick
