/*
 * Runs the command between saving and restoring the standard streams, so that its output leaves
 * only through the returned result, written with raw descriptor writes.
 */
#include "SablewickDiarizer/DiarizerEntry.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "Concurrency/Task.h"
#include "SablewickDiarizer/TerminationSignals.h"

namespace sablewick::DiarizerEntry {

namespace {

// The line at once, unbuffered; nothing for an empty text.
void writeLine(int descriptor, const std::string& text) {
  if (text.empty()) return;
  const std::string line = text + "\n";
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t count = ::write(descriptor, line.data() + written, line.size() - written);
    // A signal can interrupt the write before any byte is out, so it is retried; a short write
    // continues from `written`.
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return;
    written += static_cast<std::size_t>(count);
  }
}

}  // namespace

int main(int argc, char** argv, const Command& command) {
  TerminationSignals::install([] { DiarizerCommand::stopWritingOutput(); });
  // Empties stdio's buffers first, or text already pending would end up in /dev/null.
  std::fflush(stdout);
  std::fflush(stderr);
  const int savedStdout = ::dup(STDOUT_FILENO);
  const int savedStderr = ::dup(STDERR_FILENO);
  const int devNull = ::open("/dev/null", O_WRONLY);
  if (devNull >= 0) {
    ::dup2(devNull, STDOUT_FILENO);
    ::dup2(devNull, STDERR_FILENO);
  }

  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  DiarizerCommand::Result result;
  // The command runs off the main thread; it never throws.
  platform::Task task([&] { result = command(arguments); }, platform::TaskPriority::userInitiated);
  // Waits for the task, which uses `result` and `arguments` by reference.
  task.value();

  // Flushed before restoring, so buffered library output still goes to /dev/null.
  std::fflush(stdout);
  std::fflush(stderr);
  if (savedStdout >= 0) ::dup2(savedStdout, STDOUT_FILENO);
  if (savedStderr >= 0) ::dup2(savedStderr, STDERR_FILENO);
  writeLine(STDOUT_FILENO, result.stdout_);
  writeLine(STDERR_FILENO, result.stderr_);
  return result.exitStatus;
}

}  // namespace sablewick::DiarizerEntry
