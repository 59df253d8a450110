// The relay between the browser and the desktop application. Two directions run at once, each
// on its own thread with its own decoder:
//   A, browser to application: native message frames from `input` become JSON lines on `socket`;
//   B, application to browser: JSON lines from `socket` become native message frames on `output`.
// A direction ends at end of file, on a read or write error, or at the first refused message
// (over maximumFrameBytes, or not a JSON object or array); data still buffered is dropped.
#pragma once

#include <cstddef>

namespace sablewick {

// Largest message in either direction, in bytes.
inline constexpr std::size_t maximumFrameBytes = 65536;
// Bytes asked for by every read, in both directions.
inline constexpr std::size_t kRelayChunkBytes = 8192;

// Starts both directions, each as a detached task, and returns as soon as the first one has ended; the other keeps
// running, typically blocked in a read, and is meant to be cut off by the process exit. The
// descriptors must stay open until then. Writes to a closed pipe or socket must not raise
// SIGPIPE (the host ignores it), so that they end their direction like any other write error.
void relayUntilOneDirectionEnds(int input, int output, int socket);

}  // namespace sablewick
