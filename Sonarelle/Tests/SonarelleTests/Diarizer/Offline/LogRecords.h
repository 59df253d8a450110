// Helpers for asserting what the clustering code logged.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "Logging/LogCapture.h"

namespace sonarelle::testing {

// The messages captured under `category`, in order.
inline std::vector<std::string> messagesOf(const platform::LogCapture& capture,
                                           const std::string& category) {
  std::vector<std::string> messages;
  for (const platform::LogRecord& record : capture.records()) {
    // The category has to match exactly; records from other categories are dropped.
    if (record.category == category) messages.push_back(record.message);
  }
  return messages;
}

// True if some record, at any position, has this category, this level and exactly this text, so a
// message with a varying part cannot be found this way.
inline bool wasLogged(const platform::LogCapture& capture, const std::string& category,
                      platform::OSLogType type, const std::string& message) {
  // Held in a local so that begin and end come from the same container.
  const std::vector<platform::LogRecord> records = capture.records();
  return std::any_of(records.begin(), records.end(), [&](const platform::LogRecord& record) {
    return record.category == category && record.type == type && record.message == message;
  });
}

}  // namespace sonarelle::testing
