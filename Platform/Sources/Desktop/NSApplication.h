// The application object of a program with a user interface: its activation policy and its main
// loop, which is the main thread's run loop (Concurrency/RunLoop.h).
#pragma once

namespace platform {

enum class NSApplicationActivationPolicy {
  regular,     // a Dock icon and a menu bar
  accessory,   // no Dock icon; may become active
  prohibited,  // no Dock icon, no menu bar, never active
};

class NSApplication {
 public:
  static NSApplication& shared();

  bool setActivationPolicy(NSApplicationActivationPolicy policy);
  NSApplicationActivationPolicy activationPolicy() const;

  // Runs the main run loop until terminate(); call it on the main thread.
  void run();
  // Ends run(). Call it on the main thread, from a block or handler the loop runs.
  void terminate();

 private:
  NSApplication() = default;

  NSApplicationActivationPolicy policy_ = NSApplicationActivationPolicy::regular;
};

}  // namespace platform
