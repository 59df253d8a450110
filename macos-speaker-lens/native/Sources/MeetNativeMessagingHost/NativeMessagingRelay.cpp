/*
 * Runs two tasks over one shared RelayState. Each reads a chunk, feeds it to its own decoder and
 * writes out the completed messages before it reads again. With no queue in between, a slow
 * receiver blocks its direction instead of letting messages pile up. Each task signals a semaphore
 * on its way out, and the first signal lets the entry function return.
 */
#include "NativeMessagingRelay.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <semaphore>
#include <span>
#include <vector>

#include "Concurrency/Task.h"
#include "NativeMessagingCore/JSONLineDecoder.h"
#include "NativeMessagingCore/NativeMessageDecoder.h"
#include "NativeMessagingCore/NativeMessageEncoder.h"
#include "NativeMessagingCore/StreamChunkReader.h"

namespace sablewick {

namespace {

struct RelayState {
  RelayState(int input, int output, int socket) : input(input), output(output), socket(socket) {}

  int input;
  int output;
  int socket;
  std::mutex outputLock;  // around every write to `output`, so frames never interleave
  // One release per direction, so the count stays within its maximum of two even when both end
  // before the acquire.
  std::counting_semaphore<2> directionEnded{0};
};

// Writes all of `bytes`, however many writes that takes. False on a write error.
bool writeAll(int descriptor, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t count = ::write(descriptor, bytes.data(), bytes.size());
    if (count < 0 && errno == EINTR) continue;
    // A write that returns 0 counts as a failure too, otherwise the loop could spin without
    // progress.
    if (count <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(count));
  }
  return true;
}

void relayBrowserToApplication(RelayState& state) {
  NativeMessageDecoder decoder(maximumFrameBytes);
  while (auto chunk = StreamChunkReader::read(state.input, kRelayChunkBytes)) {
    for (std::vector<std::uint8_t>& payload : decoder.append(*chunk)) {
      // The line feed is not counted in the size limit: a payload of 65536 bytes leaves as 65537.
      payload.push_back('\n');
      if (!writeAll(state.socket, payload)) return;
    }
  }
}

void relayApplicationToBrowser(RelayState& state) {
  JSONLineDecoder decoder(maximumFrameBytes);
  while (auto chunk = StreamChunkReader::read(state.socket, kRelayChunkBytes)) {
    for (const std::vector<std::uint8_t>& line : decoder.append(*chunk)) {
      const std::vector<std::uint8_t> frame = NativeMessageEncoder::frame(line, maximumFrameBytes);
      std::lock_guard lock(state.outputLock);
      if (!writeAll(state.output, frame)) return;
    }
  }
}

// Every way out of a direction, a thrown decoder or read error included, ends it.
void startDirection(const std::shared_ptr<RelayState>& state, void (*direction)(RelayState&)) {
  platform::Task(
      [state, direction] {
        try {
          direction(*state);
        } catch (...) {
        }
        state->directionEnded.release();
      },
      platform::TaskPriority::userInitiated);
}

}  // namespace

void relayUntilOneDirectionEnds(int input, int output, int socket) {
  // Each task captures its own shared pointer, which keeps the state alive for the slower
  // direction after this function returns.
  auto state = std::make_shared<RelayState>(input, output, socket);
  startDirection(state, relayBrowserToApplication);
  startDirection(state, relayApplicationToBrowser);
  state->directionEnded.acquire();
}

}  // namespace sablewick
