// The System Settings bounds report: where the settings window is on screen, or why none was
// found, as the one JSON line sablewick-system-settings-bounds prints.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {
class PropertyList;
}

namespace sablewick {

struct SystemSettingsBoundsReport {
  struct Bounds {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
  };

  // The window's bounds in points, or the reason there are none: "window-list-unavailable",
  // "window-list-empty" or "system-settings-window-not-found".
  std::optional<Bounds> bounds;
  std::string reason;

  // Reads the report from a window list as the window server gives it (none when it gave none):
  // the first window, front to back, of the settings application at layer 0 with a positive
  // width and height.
  static SystemSettingsBoundsReport fromWindowList(const std::optional<platform::PropertyList>& list);

  // One line of JSON with sorted keys: {"found":true,"height":…,"width":…,"x":…,"y":…} or
  // {"found":false,"reason":"…"}.
  std::string json() const;
};

}  // namespace sablewick
