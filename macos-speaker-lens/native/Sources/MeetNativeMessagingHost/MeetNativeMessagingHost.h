// The start-up of sablewick-meet-native-host, the native messaging host that a browser starts
// for the Meet extension with the extension's origin as the only argument. It checks the
// origin, joins the desktop application's socket and relays until one direction ends. It never
// writes to standard error.
#pragma once

#include <string>
#include <vector>

namespace sablewick {

// Exit statuses of the host.
inline constexpr int kExitRelayEnded = 0;      // one relay direction has ended
inline constexpr int kExitOriginRefused = 2;   // not started by an allowed extension
inline constexpr int kExitSocketUnavailable = 3;  // the application's socket cannot be used

// Runs the host with the process `arguments` (program path first) and returns its exit status.
// Returns kExitRelayEnded while the other relay direction may still be running: the caller must
// end the process at once, without running exit handlers.
int runMeetNativeMessagingHost(const std::vector<std::string>& arguments);

}  // namespace sablewick
