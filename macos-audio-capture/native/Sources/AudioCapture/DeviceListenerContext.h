// DeviceListenerContext is what CoreAudioHardwareProvider hands the hardware as its listeners'
// client data: the serial queue that change handlers run on and the handler itself. Once
// monitoring has started it lives as long as the process, so a notification that comes late
// always finds it, and then finds no handler.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "Concurrency/DispatchQueue.h"

namespace sablewick {

class DeviceListenerContext : public std::enable_shared_from_this<DeviceListenerContext> {
 public:
  DeviceListenerContext();

  platform::DispatchQueue& queue() { return queue_; }
  // Replaces the handler; empty clears it. Waits for a handler run under way.
  void setOnChange(std::function<void()> onChange);
  // Called on the hardware's notification thread: queues one handler run on `queue()`. The run
  // holds the context's lock while the handler runs.
  void notify();

 private:
  platform::DispatchQueue queue_;
  std::mutex lock_;
  std::function<void()> onChange_;
};

}  // namespace sablewick
