/*
 * Keeps log records in one process-wide state that the static methods reach without an object. A
 * logger first reads the atomic flag without the lock; isEnabled and append then test it again
 * under the mutex, as the capture may have gone in between. The constructor and destructor change
 * the flag under that same mutex.
 */
#include "LogCapture.h"

#include <atomic>
#include <cassert>
#include <mutex>

namespace platform {

namespace {

struct CaptureState {
  std::mutex mutex;
  std::array<bool, 5> enabled{};
  std::vector<LogRecord> records;
};

// The installed flag is read on every log call, so it is an atomic outside the mutex.
std::atomic<bool> installed{false};

CaptureState& state() {
  // Never destroyed: loggers may run during static destruction.
  static CaptureState* const shared = new CaptureState();
  return *shared;
}

// Relies on the enumerators running from 0 (debug) to 4 (fault), one for each flag in `enabled`.
size_t indexOf(OSLogType type) { return static_cast<size_t>(type); }

}  // namespace

LogCapture::LogCapture() {
  CaptureState& capture = state();
  std::lock_guard lock(capture.mutex);
  assert(!installed.load() && "only one LogCapture may exist at a time");
  capture.enabled.fill(true);
  capture.records.clear();
  installed.store(true);
}

LogCapture::~LogCapture() {
  CaptureState& capture = state();
  std::lock_guard lock(capture.mutex);
  installed.store(false);
  capture.records.clear();
}

std::vector<LogRecord> LogCapture::records() const {
  CaptureState& capture = state();
  std::lock_guard lock(capture.mutex);
  // Copied under the lock, so the caller's list stays the same while logging goes on.
  return capture.records;
}

void LogCapture::clear() {
  CaptureState& capture = state();
  std::lock_guard lock(capture.mutex);
  capture.records.clear();
}

void LogCapture::setEnabled(OSLogType type, bool enabled) {
  CaptureState& capture = state();
  std::lock_guard lock(capture.mutex);
  capture.enabled[indexOf(type)] = enabled;
}

bool LogCapture::isInstalled() { return installed.load(); }

bool LogCapture::isEnabled(OSLogType type) {
  CaptureState& capture = state();
  std::lock_guard lock(capture.mutex);
  return installed.load() && capture.enabled[indexOf(type)];
}

void LogCapture::append(LogRecord record) {
  CaptureState& capture = state();
  std::lock_guard lock(capture.mutex);
  // A record whose logger saw the flag set just before the destructor ran is dropped here.
  if (!installed.load() || !capture.enabled[indexOf(record.type)]) return;
  capture.records.push_back(std::move(record));
}

}  // namespace platform
