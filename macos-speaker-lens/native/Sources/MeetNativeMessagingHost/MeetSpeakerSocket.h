// The desktop application's per-user Unix-domain socket, which the host joins as a client. Its
// path derives from the user's home directory, so the host and the application of one user meet
// at one path in the shared /tmp. Because another local account could create that path first,
// the host talks only to a socket that belongs to its own user.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sablewick {

// Longest socket path the host accepts, in bytes.
inline constexpr std::size_t kMaximumSocketPathBytes = 103;

// "/tmp/sablewick-meet-speaker-" + the first 12 lower-case hexadecimal digits of the SHA-256 of
// `homePath` (without a trailing "/") + ".sock": always 45 bytes.
std::string socketPath(std::string_view homePath);

// socketPath() of the current user's home directory ($HOME, else the password database).
std::string socketPath();

// Connects to the application's socket at `path` and returns the connected descriptor, which
// the caller owns. The path must be a socket, not a symbolic link, owned by the effective user,
// and the listening peer must run as that user. Throws NativeMessagingError socketUnavailable
// when any of that fails, when the path is longer than kMaximumSocketPathBytes or when nothing
// listens there; nothing is retried.
int connectMeetSpeakerSocket(const std::string& path);

}  // namespace sablewick
