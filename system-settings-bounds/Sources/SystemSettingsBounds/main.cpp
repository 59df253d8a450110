// sablewick-system-settings-bounds: prints where the System Settings window is on screen, or why
// it found none, as one line of JSON. Arguments are ignored; the exit status is always 0.
#include <cstdio>
#include <string>

#include "Desktop/CGWindowList.h"
#include "SystemSettingsBounds/SystemSettingsBoundsReport.h"

int main() {
  const std::string line =
      sablewick::SystemSettingsBoundsReport::fromWindowList(
          platform::CGWindowListCopyWindowInfo(
              platform::kCGWindowListOptionOnScreenOnly | platform::kCGWindowListExcludeDesktopElements,
              platform::kCGNullWindowID))
          .json() +
      "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  return 0;
}
