// StreamCapture sends one of the process's standard streams to a temporary file while it lives,
// so tests can read exactly the bytes written to it. `failWrites` makes every write to the
// stream fail instead (the descriptor is opened read-only).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace sonarelle::testing {

class StreamCapture {
 public:
  explicit StreamCapture(int descriptor, bool failWrites = false) : descriptor_(descriptor) {
    std::fflush(nullptr);
    saved_ = dup(descriptor_);
    char path[] = "/tmp/stream-capture-XXXXXX";
    file_ = mkstemp(path);
    unlink(path);
    const int target = failWrites ? open("/dev/null", O_RDONLY) : file_;
    dup2(target, descriptor_);
    if (failWrites) close(target);
  }

  ~StreamCapture() {
    restore();
    close(file_);
  }

  StreamCapture(const StreamCapture&) = delete;
  StreamCapture& operator=(const StreamCapture&) = delete;

  // Restores the stream and returns everything written to it.
  std::string take() {
    restore();
    std::string text;
    char buffer[4096];
    lseek(file_, 0, SEEK_SET);
    for (ssize_t n; (n = read(file_, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    return text;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(nullptr);
    dup2(saved_, descriptor_);
    close(saved_);
    saved_ = -1;
  }

  int descriptor_;
  int saved_ = -1;
  int file_ = -1;
};

}  // namespace sonarelle::testing
