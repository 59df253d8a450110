// Input events as applications see them, and the monitors that watch them. A global monitor sees
// the events sent to other applications, a local monitor those sent to this one; in the simulated
// desktop both are fed by the scenario's event sequence on the main run loop, so their handlers
// run on the main thread while it runs that loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace platform {

using NSEventModifierFlags = std::uint64_t;

namespace NSEventModifierFlag {
inline constexpr NSEventModifierFlags shift = 0x20000;
inline constexpr NSEventModifierFlags control = 0x40000;
inline constexpr NSEventModifierFlags option = 0x80000;
inline constexpr NSEventModifierFlags command = 0x100000;
inline constexpr NSEventModifierFlags function = 0x800000;
// The bits that mean the same on every keyboard; the low bits tell left from right keys.
inline constexpr NSEventModifierFlags deviceIndependentFlagsMask = 0xffff0000;
}  // namespace NSEventModifierFlag

enum class NSEventType : std::uint64_t { flagsChanged = 12 };

// One bit per event type: 1 << type.
using NSEventMask = std::uint64_t;
inline constexpr NSEventMask NSEventMaskFlagsChanged = NSEventMask{1} << 12;

// The token of a registered monitor, for removeMonitor.
class NSEventMonitor;

class NSEvent {
 public:
  NSEvent(NSEventType type, NSEventModifierFlags modifierFlags)
      : type_(type), modifierFlags_(modifierFlags) {}

  NSEventType type() const { return type_; }
  // Every modifier bit the keyboard reports, device-dependent ones included.
  NSEventModifierFlags modifierFlags() const { return modifierFlags_; }

  // Registers `handler` for the events of other applications that `mask` selects. Returns the
  // token, or null when no monitor could be registered.
  static std::shared_ptr<NSEventMonitor> addGlobalMonitorForEvents(
      NSEventMask mask, std::function<void(const NSEvent&)> handler);
  // Registers `handler` for this application's events that `mask` selects; the event it returns
  // goes on to the application, none swallows it.
  static std::shared_ptr<NSEventMonitor> addLocalMonitorForEvents(
      NSEventMask mask, std::function<std::optional<NSEvent>(const NSEvent&)> handler);
  // Ends the monitor; its handler is not called again.
  static void removeMonitor(const std::shared_ptr<NSEventMonitor>& monitor);

 private:
  NSEventType type_;
  NSEventModifierFlags modifierFlags_;
};

}  // namespace platform
