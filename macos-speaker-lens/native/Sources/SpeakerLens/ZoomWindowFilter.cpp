/*
 * Compares a window's optional title with a fixed set of exact, case-sensitive titles; a missing
 * title never matches.
 */
#include "SpeakerLens/ZoomWindowFilter.h"

namespace sablewick::ZoomWindowFilter {

const std::set<std::string>& homeWindowTitles() {
  static const std::set<std::string> titles = {"Zoom Workplace"};
  return titles;
}

bool isHomeWindow(const std::optional<std::string>& title) {
  return title && homeWindowTitles().contains(*title);
}

}  // namespace sablewick::ZoomWindowFilter
