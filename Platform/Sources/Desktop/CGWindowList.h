// The window server's list of windows, front to back, one dictionary per window with keys such as
// kCGWindowOwnerName (string), kCGWindowLayer (integer; 0 for normal windows) and kCGWindowBounds
// (a dictionary for CGRectMakeWithDictionaryRepresentation). Nothing guarantees the shape of what
// comes back, so readers check every type.
#pragma once

#include <cstdint>
#include <optional>

#include "Desktop/PropertyList.h"

namespace platform {

using CGWindowListOption = std::uint32_t;
using CGWindowID = std::uint32_t;

inline constexpr CGWindowListOption kCGWindowListOptionAll = 0;
// Only windows whose kCGWindowIsOnscreen is true.
inline constexpr CGWindowListOption kCGWindowListOptionOnScreenOnly = 1;
// Without the desktop picture and icons, the windows at negative layers.
inline constexpr CGWindowListOption kCGWindowListExcludeDesktopElements = 16;
inline constexpr CGWindowID kCGNullWindowID = 0;

inline constexpr const char* kCGWindowOwnerName = "kCGWindowOwnerName";
inline constexpr const char* kCGWindowOwnerPID = "kCGWindowOwnerPID";
inline constexpr const char* kCGWindowLayer = "kCGWindowLayer";
inline constexpr const char* kCGWindowBounds = "kCGWindowBounds";
inline constexpr const char* kCGWindowIsOnscreen = "kCGWindowIsOnscreen";

// The window list filtered by `option`, or nothing when the window server gives none. Entries that
// are not dictionaries pass the filters unchanged. `relativeToWindow` must be kCGNullWindowID.
std::optional<PropertyList> CGWindowListCopyWindowInfo(CGWindowListOption option,
                                                       CGWindowID relativeToWindow);

}  // namespace platform
