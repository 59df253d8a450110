/*
 * Keeps the activation policy as a plain stored value and maps running and terminating to the main
 * run loop, so terminate() acts by stopping that loop.
 */
#include "Desktop/NSApplication.h"

#include "Concurrency/RunLoop.h"

namespace platform {

NSApplication& NSApplication::shared() {
  static NSApplication application;
  return application;
}

bool NSApplication::setActivationPolicy(NSApplicationActivationPolicy policy) {
  policy_ = policy;
  return true;
}

NSApplicationActivationPolicy NSApplication::activationPolicy() const { return policy_; }

void NSApplication::run() { RunLoop::main().run(); }

void NSApplication::terminate() { RunLoop::main().stop(); }

}  // namespace platform
