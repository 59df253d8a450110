// ZoomWindowFilter recognises the Zoom home window, which lists meetings but is never one, so
// neither the live source nor the Zoom parser reads it as a meeting.
#pragma once

#include <optional>
#include <set>
#include <string>

namespace sablewick::ZoomWindowFilter {

// {"Zoom Workplace"}.
const std::set<std::string>& homeWindowTitles();

// True when `title` is present and exactly one of homeWindowTitles().
bool isHomeWindow(const std::optional<std::string>& title);

}  // namespace sablewick::ZoomWindowFilter
