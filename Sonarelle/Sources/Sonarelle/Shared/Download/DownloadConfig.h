// DownloadConfig holds the limits of hub transfers: the request timeout, the stall watchdog's
// window and minimum progress, and how many files of one folder download at once.
#pragma once

#include <cstdint>

namespace sonarelle {

struct DownloadConfig {
  double timeout;               // seconds each download request may stay idle
  std::int64_t minStallBytes;   // fewest bytes per stall window; below 1 the watchdog is off
  double stallWindow;           // seconds; 0 or less turns the watchdog off
  int maxConcurrentFiles;       // files of one folder downloaded at once

  // 1800 s, 1 MiB, 120 s, 4.
  static DownloadConfig default_() { return {1800, 1 << 20, 120, 4}; }
};

}  // namespace sonarelle
