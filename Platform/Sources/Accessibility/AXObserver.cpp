/*
 * Hands queued notifications to an observer's callback and forwards creation and registration to
 * the shared SimulatedAccessibility, which fills the queue.
 */
#include "Accessibility/AXObserver.h"

#include <utility>

#include "Accessibility/SimulatedAccessibility.h"

namespace platform {

void AXObserver::deliverPending() {
  // The queue is swapped out so that callbacks run without pendingMutex_. A notification posted
  // during a callback goes into the emptied queue and waits for the next delivery.
  std::vector<Delivery> deliveries;
  {
    std::lock_guard lock(pendingMutex_);
    deliveries.swap(pending_);
  }
  for (const Delivery& delivery : deliveries) {
    callback_(*this, delivery.element, delivery.notification, delivery.refcon);
  }
}

AXError AXObserverCreate(pid_t application, AXObserverCallback callback,
                         std::shared_ptr<AXObserver>& observer) {
  return SimulatedAccessibility::shared().createObserver(application, callback, observer);
}

AXError AXObserverAddNotification(AXObserver& observer, const AXUIElement& element,
                                  std::string_view notification, void* refcon) {
  return SimulatedAccessibility::shared().addNotification(observer, element, notification, refcon);
}

std::shared_ptr<RunLoopSource> AXObserverGetRunLoopSource(const AXObserver& observer) {
  return observer.source_;
}

}  // namespace platform
