// DispatchSourceSignal calls an event handler on a queue each time the process receives a signal,
// such as SIGTERM for a monitor that runs until it is told to stop.
//
// The signal is taken out of normal delivery: the constructor blocks it in the calling thread and
// the source reads it from a signal descriptor. Threads inherit the blocked set from the thread
// that starts them, so make the source on the main thread before other threads start; a thread
// that does not block the signal would take it the ordinary way. Setting the signal's disposition
// to ignored afterwards is fine, since a blocked signal is never discarded. The signal stays
// blocked after the source is gone. Keep one source per signal.
#pragma once

#include <functional>
#include <memory>

namespace platform {

class DispatchQueue;

class DispatchSourceSignal {
 public:
  // Throws platform::Error (POSIX domain) when the signal descriptor cannot be made.
  DispatchSourceSignal(int signalNumber, std::shared_ptr<DispatchQueue> queue);
  ~DispatchSourceSignal();
  DispatchSourceSignal(const DispatchSourceSignal&) = delete;
  DispatchSourceSignal& operator=(const DispatchSourceSignal&) = delete;

  int signalNumber() const { return signalNumber_; }
  void setEventHandler(std::function<void()> handler);
  // Starts delivering; a signal that arrived before waits until then. Later calls do nothing.
  void resume();
  // Stops delivering for good. A handler running at that moment finishes.
  void cancel();

 private:
  struct State;
  int signalNumber_;
  std::shared_ptr<State> state_;
};

}  // namespace platform
