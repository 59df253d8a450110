#include "SablewickDiarizer/TerminationSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

namespace sablewick::TerminationSignals {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

int gWakeUp = -1;  // write end: the handler's only way to reach the exiting thread

void onSignal(int number) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(number);
  // Async-signal-safe; a full pipe means a signal is already on its way.
  [[maybe_unused]] ssize_t ignored = ::write(gWakeUp, &byte, 1);
  errno = saved;
}

}  // namespace

void install(std::function<void()> beforeExit) {
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return;
  gWakeUp = pipe[1];
  // Handlers, not a blocked mask: threads the libraries started before main would otherwise
  // take the signal the default way.
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int number : kSignals) ::sigaction(number, &action, nullptr);

  std::thread([readEnd = pipe[0], beforeExit = std::move(beforeExit)] {
    unsigned char byte = 0;
    while (::read(readEnd, &byte, 1) != 1) {
      if (errno != EINTR) return;
    }
    if (beforeExit) beforeExit();
    ::_exit(128 + byte);
  }).detach();
}

}  // namespace sablewick::TerminationSignals
