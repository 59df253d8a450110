/*
 * Binds Unix sockets to a path and uses poll to bound the wait for a connection. The constructor
 * adds listen to what bindUnixSocket returns; used alone, that function leaves a path where
 * connecting is refused.
 */
#include "SocketListener.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace sablewick::testing {

FileDescriptor bindUnixSocket(const std::string& path) {
  sockaddr_un address{};
  // A path that fills sun_path is refused too, leaving room for the terminating zero that the
  // zeroed address supplies.
  if (path.size() >= sizeof(address.sun_path)) throw std::runtime_error("socket path too long");
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  // The path is unlinked before binding because bind fails on a name that already exists.
  FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ::unlink(path.c_str());
  if (!socket.valid() ||
      ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    throw std::runtime_error("cannot bind " + path + ": " + std::strerror(errno));
  }
  return socket;
}

SocketListener::SocketListener(std::string path)
    : path_(std::move(path)), socket_(bindUnixSocket(path_)) {
  if (::listen(socket_.get(), 8) != 0) {
    throw std::runtime_error("cannot listen at " + path_ + ": " + std::strerror(errno));
  }
}

SocketListener::~SocketListener() { ::unlink(path_.c_str()); }

FileDescriptor SocketListener::accept(std::chrono::milliseconds timeout) {
  pollfd entry{socket_.get(), POLLIN, 0};
  // Poll gives 0 on timeout and -1 on error; both become an invalid descriptor.
  if (::poll(&entry, 1, static_cast<int>(timeout.count())) != 1) return FileDescriptor();
  return FileDescriptor(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
}

bool SocketListener::hasPendingConnection() const {
  // A listening socket polls readable while a connection is queued. Polling does not take it, so
  // accept can still return it.
  pollfd entry{socket_.get(), POLLIN, 0};
  return ::poll(&entry, 1, 0) == 1;
}

}  // namespace sablewick::testing
