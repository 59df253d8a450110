// A listening Unix-domain stream socket at a path, standing in for the desktop application.
// The path is unlinked when the listener goes.
#pragma once

#include <chrono>
#include <string>

#include "FileDescriptor.h"
#include "StreamIO.h"

namespace sablewick::testing {

class SocketListener {
 public:
  // Binds and listens at `path`, replacing whatever is there. Throws std::runtime_error.
  explicit SocketListener(std::string path);
  ~SocketListener();
  SocketListener(const SocketListener&) = delete;
  SocketListener& operator=(const SocketListener&) = delete;

  const std::string& path() const { return path_; }
  // The next connection, or an invalid descriptor when none arrives within `timeout`.
  FileDescriptor accept(std::chrono::milliseconds timeout = kIOTimeout);
  // True when a connection is waiting to be accepted.
  bool hasPendingConnection() const;

 private:
  std::string path_;
  FileDescriptor socket_;
};

// A Unix stream socket bound to `path` (replacing what is there), not yet listening. Throws
// std::runtime_error.
FileDescriptor bindUnixSocket(const std::string& path);

}  // namespace sablewick::testing
