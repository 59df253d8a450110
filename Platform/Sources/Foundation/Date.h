// Date is a point in time, kept as seconds since the reference date 2001-01-01 00:00:00 UTC, the
// form in which the system stores dates (JSON records carry this number). It is a plain value:
// copy it, compare it, and add intervals to it.
#pragma once

#include <compare>

namespace platform {

// Seconds from the Unix epoch (1970-01-01 00:00:00 UTC) to the reference date.
inline constexpr double kTimeIntervalBetween1970AndReferenceDate = 978307200.0;

class Date {
 public:
  // The reference date itself.
  constexpr Date() = default;
  constexpr explicit Date(double timeIntervalSinceReferenceDate)
      : seconds_(timeIntervalSinceReferenceDate) {}

  // The current wall-clock time.
  static Date now();
  static constexpr Date fromTimeIntervalSince1970(double seconds) {
    return Date(seconds - kTimeIntervalBetween1970AndReferenceDate);
  }

  constexpr double timeIntervalSinceReferenceDate() const { return seconds_; }
  constexpr double timeIntervalSince1970() const {
    return seconds_ + kTimeIntervalBetween1970AndReferenceDate;
  }
  // Seconds from `other` to this date; negative when this date is earlier.
  constexpr double timeIntervalSince(Date other) const { return seconds_ - other.seconds_; }
  constexpr Date addingTimeInterval(double seconds) const { return Date(seconds_ + seconds); }

  friend constexpr auto operator<=>(Date, Date) = default;

 private:
  double seconds_ = 0;
};

}  // namespace platform
