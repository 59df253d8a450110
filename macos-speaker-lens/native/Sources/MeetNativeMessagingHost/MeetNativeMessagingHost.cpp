#include "MeetNativeMessagingHost.h"

#include <unistd.h>

#include <csignal>

#include "Foundation/Error.h"
#include "MeetNativeMessagingHost/MeetSpeakerSocket.h"
#include "MeetNativeMessagingHost/NativeMessagingRelay.h"
#include "NativeMessagingCore/OriginValidator.h"

namespace sablewick {

int runMeetNativeMessagingHost(const std::vector<std::string>& arguments) {
  if (!OriginValidator::isAllowed(arguments)) return kExitOriginRefused;

  int socket = -1;
  try {
    socket = connectMeetSpeakerSocket(socketPath());
  } catch (const platform::Error&) {
    // socketUnavailable, or no home directory to derive the path from.
    return kExitSocketUnavailable;
  }

  // A peer that closes while we write must end that direction, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  relayUntilOneDirectionEnds(STDIN_FILENO, STDOUT_FILENO, socket);
  return kExitRelayEnded;
}

}  // namespace sablewick
