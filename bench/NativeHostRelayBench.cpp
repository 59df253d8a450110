// Measures sablewick-meet-native-host as a relay for 1 KB messages: messages per second in each
// direction and the latency of one hop, against a plain byte copier in the same place (a process
// between the same pipes and the same socket that only copies, without framing or checks).
//   NativeHostRelayBench [messages] [round trips]
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "MeetNativeMessagingHost/MeetSpeakerSocket.h"
#include "SocketListener.h"
#include "StreamIO.h"
#include "TemporaryHome.h"
#include "TestBytes.h"
#include "TestExtension.h"

namespace {

using namespace sablewick::testing;
using Clock = std::chrono::steady_clock;

// Runs the same measurement on two relays, first this program started again as the copier and then
// the host, and prints both and the difference of their median hops. measure() plays both
// neighbours of the relay: it holds the browser's end of the pipes and the application's listening
// socket. It first streams messages one way, then the other, and only then times single messages
// going back and forth.
constexpr std::size_t kMessageBytes = 1024;

// The copier: joins the socket of $HOME like the host, then copies bytes both ways unchanged.
int runCopier() {
  const std::string path = sablewick::socketPath();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return 3;
  }
  auto copy = [](int from, int to) {
    std::vector<char> buffer(8192);
    for (;;) {
      const ssize_t count = ::read(from, buffer.data(), buffer.size());
      // The count is tested first, so a -1 from read is never converted to a huge length.
      if (count <= 0 || !writeAll(to, std::string_view(buffer.data(), std::size_t(count)))) {
        // The end of either direction ends the whole process, since the other thread may be
        // blocked in a read that would never return.
        std::_Exit(0);
      }
    }
  };
  // One direction runs on a second thread and the other on this one, so neither has to wait for
  // traffic on the other.
  std::thread(copy, STDIN_FILENO, socket).detach();
  copy(socket, STDOUT_FILENO);
  return 0;
}

struct Result {
  double browserToApplicationPerSecond;
  double applicationToBrowserPerSecond;
  double medianHopMicroseconds;
  double p99HopMicroseconds;
};

double perSecond(std::size_t count, Clock::duration elapsed) {
  return double(count) / std::chrono::duration<double>(elapsed).count();
}

Result measure(const std::vector<std::string>& command, bool framing, std::size_t messages,
               std::size_t roundTrips) {
  TemporaryHome home;
  // The listener must exist before the relay starts, because the relay connects to it. The relay
  // finds the socket through HOME, which points to the temporary home.
  SocketListener application(home.socketPath());
  ChildProcess::Options options;
  options.executable = command[0];
  options.arguments.assign(command.begin() + 1, command.end());
  options.environment = {{"HOME", home.path()}};
  ChildProcess relay(options);
  FileDescriptor socket = application.accept();
  if (!socket.valid()) throw std::runtime_error("the relay did not connect");

  const std::string payload = jsonArrayOfSize(kMessageBytes);
  const std::string frame = frameText(payload);
  const std::string line = payload + "\n";
  // The copier passes bytes unchanged, so each side receives what the other wrote.
  const std::size_t atApplication = framing ? line.size() : frame.size();
  // With the host, a frame written on the browser side arrives at the application as a line, and a
  // line comes back as a frame, so the expected sizes are the reverse of the copier's.
  const std::size_t atBrowser = framing ? frame.size() : line.size();

  Result result{};
  // Sends all messages one way and returns the rate once the last one has been read. Only the
  // sizes are checked, not the contents.
  auto stream = [&](int writeTo, const std::string& message, int readFrom, std::size_t size) {
    const auto start = Clock::now();
    // Writing needs its own thread: 50,000 messages of about 1 KB are some 50 MB, far more than
    // the pipe and socket buffers hold, so a single thread would block in a write with nobody
    // reading.
    std::thread writer([&] {
      for (std::size_t index = 0; index < messages; ++index) writeAll(writeTo, message);
    });
    for (std::size_t index = 0; index < messages; ++index) {
      if (!readExactly(readFrom, size)) throw std::runtime_error("stream broke");
    }
    writer.join();
    return perSecond(messages, Clock::now() - start);
  };
  result.browserToApplicationPerSecond = stream(relay.input(), frame, socket.get(), atApplication);
  result.applicationToBrowserPerSecond = stream(socket.get(), line, relay.output(), atBrowser);

  std::vector<double> hops;
  // Only one message is under way at a time, so queueing does not add to the latency. Each trip
  // adds two samples, one per direction: 5,000 trips give 10,000 hops.
  for (std::size_t trip = 0; trip < roundTrips; ++trip) {
    auto start = Clock::now();
    writeAll(relay.input(), frame);
    readExactly(socket.get(), atApplication);
    auto middle = Clock::now();
    writeAll(socket.get(), line);
    readExactly(relay.output(), atBrowser);
    auto end = Clock::now();
    hops.push_back(std::chrono::duration<double, std::micro>(middle - start).count());
    hops.push_back(std::chrono::duration<double, std::micro>(end - middle).count());
  }
  std::sort(hops.begin(), hops.end());
  // With 10,000 sorted hops the median is index 5,000 and the 99th percentile index 9,900.
  result.medianHopMicroseconds = hops[hops.size() / 2];
  result.p99HopMicroseconds = hops[hops.size() * 99 / 100];
  // The input must be closed before the wait: the copier exits only when one of its two reads ends
  // or a write fails.
  relay.closeInput();
  relay.waitForExit();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure shows as it is printed, piped too
  // Has to be tested before the numbers are parsed, since std::stoul would throw on this argument.
  if (argc == 2 && std::string(argv[1]) == "--copy") return runCopier();
  // A write to a relay that has already exited then returns an error instead of killing the
  // benchmark.
  std::signal(SIGPIPE, SIG_IGN);
  const std::size_t messages = argc > 1 ? std::stoul(argv[1]) : 50000;
  const std::size_t roundTrips = argc > 2 ? std::stoul(argv[2]) : 5000;

  // /proc/self/exe names the running program, so the copier needs no executable of its own.
  const Result copier = measure({"/proc/self/exe", "--copy"}, false, messages, roundTrips);
  const Result host = measure({TESTING_HOST_PATH, kTestAllowedOrigin}, true, messages, roundTrips);

  std::printf("1 KB messages: %zu per direction, %zu round trips\n", messages, roundTrips);
  std::printf("%-14s %18s %18s %14s %14s\n", "", "browser->app /s", "app->browser /s",
              "hop median us", "hop p99 us");
  for (const auto& [name, result] : {std::pair{"plain copy", copier}, std::pair{"host", host}}) {
    std::printf("%-14s %18.0f %18.0f %14.1f %14.1f\n", name, result.browserToApplicationPerSecond,
                result.applicationToBrowserPerSecond, result.medianHopMicroseconds,
                result.p99HopMicroseconds);
  }
  // The copier pays for the same two process switches and copies, so the difference is what the
  // host adds: 12.0 us against 9.5 us prints 2.5.
  std::printf("added latency per hop (median): %.1f us\n",
              host.medianHopMicroseconds - copier.medianHopMicroseconds);
  return 0;
}
