/*
 * Passes the window list request to the simulated desktop, which applies the option bits to its
 * scenario's windows.
 */
#include "Desktop/CGWindowList.h"

#include "Desktop/SimulatedDesktop.h"

namespace platform {

std::optional<PropertyList> CGWindowListCopyWindowInfo(CGWindowListOption option,
                                                       CGWindowID /*relativeToWindow*/) {
  return SimulatedDesktop::shared().windowList(option);
}

}  // namespace platform
