// BlindReason holds every text with which a snapshot says why it carries no trustworthy active
// speaker. Set by the reader while choosing a surface, or by a parser or adapter while reading it.
#pragma once

namespace sablewick::BlindReason {

// Reader: the process is not trusted for Accessibility.
inline constexpr const char* accessibilityDenied = "accessibilityDenied";
// Reader: no running application matches an enabled target.
inline constexpr const char* noSupportedProcess = "noSupportedProcess";
// Reader: no target for the surface, no engine process or version, or a version not accepted.
inline constexpr const char* unsupportedVersion = "unsupportedVersion";
// Reader and parsers: more than one meeting could be the one to read.
inline constexpr const char* multipleMeetingSurfaces = "multipleMeetingSurfaces";
// Reader and the Teams and Zoom parsers: no meeting window among the windows.
inline constexpr const char* noMeetingSurface = "noMeetingSurface";
// Meet parser: no participant tile in any window.
inline constexpr const char* selectorMismatch = "selectorMismatch";
inline constexpr const char* participantLimit = "participantLimit";
// Meet parser: a tile's name text is doubtful.
inline constexpr const char* ambiguousParticipantName = "ambiguousParticipantName";
inline constexpr const char* multipleActiveParticipants = "multipleActiveParticipants";
inline constexpr const char* noActiveParticipant = "noActiveParticipant";
inline constexpr const char* activeParticipantIsSelf = "activeParticipantIsSelf";
// Two participants share a normalised name.
inline constexpr const char* duplicateIdentity = "duplicateIdentity";
inline constexpr const char* unnamedActiveParticipant = "unnamedActiveParticipant";
// Teams parser: a participant tile whose name cannot be read.
inline constexpr const char* unnamedParticipant = "unnamedParticipant";
// Adapters: a name may now stand for another person than in an earlier poll.
inline constexpr const char* historicalIdentityCollision = "historicalIdentityCollision";
// Zoom parser: the local user's name is not known.
inline constexpr const char* selfIdentityUnknown = "selfIdentityUnknown";
// Traversal budgets: depth or node visits, text bytes, deadline.
inline constexpr const char* traversalLimit = "traversalLimit";
inline constexpr const char* byteLimit = "byteLimit";
inline constexpr const char* timeout = "timeout";

}  // namespace sablewick::BlindReason
