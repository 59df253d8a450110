// InferenceLengthPolicy says which lengths one inference pass of the TDT recogniser declares as
// full instead of actual. The empty set is the ordinary pass; the empty-decode recovery retries a
// window of clear speech that decoded to nothing under the non-empty policies, one after another.
// It is an option set over a 64-bit raw value with the usual set algebra; values compare by raw
// value.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

namespace sonarelle {

class InferenceLengthPolicy {
 public:
  // The encoder is told that every mel frame is valid (split front end only).
  static const InferenceLengthPolicy encoderFull;       // raw value 1
  // The preprocessor is told that every sample handed in is valid.
  static const InferenceLengthPolicy preprocessorFull;  // raw value 2
  // The last 0.2 s of the actual audio are cut off and zeroed; the shorter length stands for the
  // actual length.
  static const InferenceLengthPolicy trimmedTail;  // raw value 4

  constexpr InferenceLengthPolicy() = default;
  constexpr explicit InferenceLengthPolicy(std::int64_t rawValue) : rawValue_(rawValue) {}
  // The union of the members.
  constexpr InferenceLengthPolicy(std::initializer_list<InferenceLengthPolicy> members) {
    for (InferenceLengthPolicy member : members) rawValue_ |= member.rawValue_;
  }

  constexpr std::int64_t rawValue() const { return rawValue_; }
  constexpr bool isEmpty() const { return rawValue_ == 0; }

  // The names of the members present in the order encoderFull, preprocessorFull, trimmedTail,
  // joined with "+"; "actual" for the empty set. Bits outside the three members are not named.
  std::string description() const;

  // `union` is a keyword, hence the underscore.
  constexpr InferenceLengthPolicy union_(InferenceLengthPolicy other) const {
    return InferenceLengthPolicy(rawValue_ | other.rawValue_);
  }
  constexpr InferenceLengthPolicy intersection(InferenceLengthPolicy other) const {
    return InferenceLengthPolicy(rawValue_ & other.rawValue_);
  }
  constexpr InferenceLengthPolicy symmetricDifference(InferenceLengthPolicy other) const {
    return InferenceLengthPolicy(rawValue_ ^ other.rawValue_);
  }
  constexpr InferenceLengthPolicy subtracting(InferenceLengthPolicy other) const {
    return InferenceLengthPolicy(rawValue_ & ~other.rawValue_);
  }
  // Whether every bit of `member` is present (true for the empty set).
  constexpr bool contains(InferenceLengthPolicy member) const {
    return (rawValue_ & member.rawValue_) == member.rawValue_;
  }
  constexpr bool isSubset(InferenceLengthPolicy other) const { return other.contains(*this); }
  constexpr bool isDisjoint(InferenceLengthPolicy other) const {
    return (rawValue_ & other.rawValue_) == 0;
  }
  // insert adds `member` and returns whether some of it was missing before.
  constexpr bool insert(InferenceLengthPolicy member) {
    const bool inserted = !contains(member);
    rawValue_ |= member.rawValue_;
    return inserted;
  }
  // remove takes `member` out and returns the part of it that was present, or nothing when none
  // was.
  constexpr std::optional<InferenceLengthPolicy> remove(InferenceLengthPolicy member) {
    const InferenceLengthPolicy removed = intersection(member);
    rawValue_ &= ~member.rawValue_;
    if (removed.isEmpty()) return std::nullopt;
    return removed;
  }

  friend constexpr bool operator==(InferenceLengthPolicy, InferenceLengthPolicy) = default;

 private:
  std::int64_t rawValue_ = 0;
};

inline constexpr InferenceLengthPolicy InferenceLengthPolicy::encoderFull{std::int64_t{1}};
inline constexpr InferenceLengthPolicy InferenceLengthPolicy::preprocessorFull{std::int64_t{2}};
inline constexpr InferenceLengthPolicy InferenceLengthPolicy::trimmedTail{std::int64_t{4}};

}  // namespace sonarelle
