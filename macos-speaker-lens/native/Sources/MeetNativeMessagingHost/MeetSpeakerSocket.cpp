#include "MeetSpeakerSocket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "Foundation/Digest.h"
#include "Foundation/Directories.h"
#include "NativeMessagingCore/NativeMessagingError.h"

namespace sablewick {

namespace {

constexpr std::size_t kHashDigits = 12;

[[noreturn]] void throwUnavailable() {
  throw NativeMessagingError(NativeMessagingError::Kind::socketUnavailable);
}

// The path itself, not what a link points to, must be a socket of ours: the check is on the
// name in the shared directory that the other side created.
bool isOwnSocketFile(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return false;
  return S_ISSOCK(status.st_mode) && status.st_uid == ::geteuid();
}

// The path can be swapped between the check above and connect, so the peer's credentials have
// the last word.
bool peerIsOwnUser(int descriptor) {
  struct ucred credentials {};
  socklen_t length = sizeof(credentials);
  if (::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  return length == sizeof(credentials) && credentials.uid == ::geteuid();
}

}  // namespace

std::string socketPath(std::string_view homePath) {
  while (homePath.size() > 1 && homePath.back() == '/') homePath.remove_suffix(1);
  const std::string digits = platform::Digest::sha256Hex(homePath).substr(0, kHashDigits);
  return "/tmp/sablewick-meet-speaker-" + digits + ".sock";
}

std::string socketPath() { return socketPath(platform::homeDirectory().string()); }

int connectMeetSpeakerSocket(const std::string& path) {
  if (path.size() > kMaximumSocketPathBytes) throwUnavailable();
  const int descriptor = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (descriptor < 0) throwUnavailable();

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  const bool connected =
      isOwnSocketFile(path) &&
      ::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
      peerIsOwnUser(descriptor);
  if (!connected) {
    ::close(descriptor);
    throwUnavailable();
  }
  return descriptor;
}

}  // namespace sablewick
