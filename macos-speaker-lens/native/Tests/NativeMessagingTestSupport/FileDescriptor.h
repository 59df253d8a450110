// A descriptor that the tests own and close when done.
#pragma once

#include <unistd.h>

#include <utility>

namespace sablewick::testing {

// Sole owner of a descriptor, with -1 for none. Declaring the move operations removes copying, so
// two objects do not close the same number.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int descriptor) : descriptor_(descriptor) {}
  FileDescriptor(FileDescriptor&& other) noexcept : descriptor_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    // Release empties `other` before reset runs, so moving an object onto itself keeps its
    // descriptor open.
    reset(other.release());
    return *this;
  }
  ~FileDescriptor() { reset(); }

  int get() const { return descriptor_; }
  bool valid() const { return descriptor_ >= 0; }
  int release() { return std::exchange(descriptor_, -1); }
  void reset(int descriptor = -1) {
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = descriptor;
  }

 private:
  int descriptor_ = -1;
};

}  // namespace sablewick::testing
