// AXObserver receives the accessibility notifications of one application ("AXValueChanged",
// "AXSelectedTextChanged", ...). Notifications reach it only through its run-loop source: add the
// source to a run loop, and the callback runs on that loop's thread while the loop runs, never
// while the code that waits is doing something else.
//
//   std::shared_ptr<AXObserver> observer;
//   if (AXObserverCreate(pid, callback, observer) != AXError::success) ...
//   AXObserverAddNotification(*observer, AXUIElementCreateApplication(pid), "AXValueChanged", &state);
//   RunLoop::current().addSource(AXObserverGetRunLoopSource(*observer));
//
// A registration on the application element receives the notification for every element of the
// application; a registration on another element receives it for that element only. Dropping the
// observer ends its notifications.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Accessibility/AXError.h"
#include "Accessibility/AXUIElement.h"

namespace platform {

class RunLoopSource;

class AXObserver;
// Called with the element the notification is about, its name and the `refcon` given at
// registration.
using AXObserverCallback = void (*)(AXObserver& observer, const AXUIElement& element,
                                    const std::string& notification, void* refcon);

class AXObserver {
 public:
  pid_t processIdentifier() const { return pid_; }

 private:
  friend class SimulatedAccessibility;
  friend std::shared_ptr<RunLoopSource> AXObserverGetRunLoopSource(const AXObserver& observer);
  struct Registration {
    AXUIElement element;
    std::string notification;
    void* refcon;
  };
  struct Delivery {
    AXUIElement element;
    std::string notification;
    void* refcon;
  };

  AXObserver(pid_t pid, AXObserverCallback callback) : pid_(pid), callback_(callback) {}
  void deliverPending();

  pid_t pid_;
  AXObserverCallback callback_;
  std::shared_ptr<RunLoopSource> source_;
  // Guarded by the simulated desktop's lock.
  std::vector<Registration> registrations_;
  std::mutex pendingMutex_;
  std::vector<Delivery> pending_;
};

// Makes an observer of the application with process id `application`; `observer` is set on
// success. Fails when the scenario makes observer creation fail for that application.
AXError AXObserverCreate(pid_t application, AXObserverCallback callback,
                         std::shared_ptr<AXObserver>& observer);
// Registers for `notification` on `element`, which must belong to the observer's application
// (else illegalArgument). Fails with apiDisabled when the process is not trusted, with
// notificationAlreadyRegistered for a repeat, and with the failure the scenario set for that
// notification.
AXError AXObserverAddNotification(AXObserver& observer, const AXUIElement& element,
                                  std::string_view notification, void* refcon);
// The source through which the observer's callback runs.
std::shared_ptr<RunLoopSource> AXObserverGetRunLoopSource(const AXObserver& observer);

}  // namespace platform
