// ZoomSnapshotParser reads who is speaking in a Zoom meeting window. Every participant is a tab
// group whose description packs the name with state words ("active speaker", audio and video
// state); the local user is not marked on the tiles, so the parser learns the local user's name
// from the participants panel, whose own row ends in "(me)".
//
// Each window gets its own budget of MeetTraversalLimits with its own deadline, so one large
// window cannot starve another; so does every window of the self-name search and every panel
// row inside it. The tile loop after the walk reads only the tiles and their direct children,
// outside any budget. Stateless; windows are read on the calling thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Concurrency/Clock.h"
#include "SpeakerLens/AXNode.h"
#include "SpeakerLens/MeetTraversalLimits.h"
#include "SpeakerLens/ParsedMeetSnapshot.h"

namespace sablewick {

class ZoomSnapshotParser {
 public:
  explicit ZoomSnapshotParser(MeetTraversalLimits limits = {},
                              std::shared_ptr<platform::Clock> clock = platform::Clock::real());

  // Reads the one meeting window among `windows` (home windows are skipped). The local user is
  // the name the participants panel shows, else `knownSelfName`; without either the result is
  // "selfIdentityUnknown". Results that judge the speakers keep the roster; every earlier blind
  // result has no participants. Never throws.
  ParsedMeetSnapshot parse(const AXNodeList& windows,
                           const std::optional<std::string>& knownSelfName) const;
  // The local user's name from the participants panel rows ending in "(me)" or ", me)": the one
  // distinct name found, else nothing. Limits reached only cut the search short.
  std::optional<std::string> detectedSelfName(const AXNodeList& windows) const;

  const MeetTraversalLimits& limits() const { return limits_; }

 private:
  MeetTraversalLimits limits_;
  std::shared_ptr<platform::Clock> clock_;
};

}  // namespace sablewick
