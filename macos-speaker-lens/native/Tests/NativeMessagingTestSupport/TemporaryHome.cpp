/*
 * Makes a unique directory under /tmp, throwing when that fails, and on destruction deletes the
 * tree and then unlinks the socket path derived from it.
 */
#include "TemporaryHome.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "MeetNativeMessagingHost/MeetSpeakerSocket.h"

namespace sablewick::testing {

TemporaryHome::TemporaryHome() {
  std::string pattern = "/tmp/sablewick-home-XXXXXX";
  // mkdtemp replaces the X's in place, so pattern then holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TemporaryHome::~TemporaryHome() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
  ::unlink(socketPath().c_str());
}

std::string TemporaryHome::socketPath() const { return sablewick::socketPath(path_); }

}  // namespace sablewick::testing
