#include <cstdlib>
#include <string>
#include <vector>

#include "MeetNativeMessagingHost/MeetNativeMessagingHost.h"

int main(int argc, char** argv) {
  int status = 1;  // only when the relay's threads cannot be started
  try {
    status = sablewick::runMeetNativeMessagingHost(std::vector<std::string>(argv, argv + argc));
  } catch (...) {
  }
  // The relay direction still running is cut off wherever it is; nothing is left to flush.
  std::_Exit(status);
}
