/*
 * Each notification queues a run that keeps the context alive and looks up the handler only when
 * it executes, so one cleared in the meantime is not called.
 */
#include "AudioCapture/DeviceListenerContext.h"

namespace sablewick {

DeviceListenerContext::DeviceListenerContext()
    : queue_("co.orvane.sablewick.audio.hardware.provider", platform::DispatchQoS::utility) {}

void DeviceListenerContext::setOnChange(std::function<void()> onChange) {
  std::lock_guard lock(lock_);
  onChange_ = std::move(onChange);
}

void DeviceListenerContext::notify() {
  queue_.async([self = shared_from_this()] {
    std::lock_guard lock(self->lock_);
    if (self->onChange_) self->onChange_();
  });
}

}  // namespace sablewick
