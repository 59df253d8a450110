// MeetSpeakerReader is the engine of the meeting speaker reader. Started with the caller's start
// options and a snapshot callback, it polls on a timer: each poll asks its surface source which
// meeting applications run, chooses at most one surface, lets the matching adapter read it and
// delivers one MeetingSpeakerSnapshot (a roster, a blind reason, or both). It owns the ids that
// tell meetings, clock epochs and snapshots apart.
//
// Threading: start() and stop() may be called from any thread. Polls, parsing, the source's
// resolution and every callback run on the reader's serial queue, one at a time. The callback runs
// under the reader's delivery lock, so it must not stop or destroy its own reader; once stop()
// has returned, no callback of that run is running or will start.
//
// Make it with std::make_shared: the timer reaches the reader through a weak pointer, so a poll
// that fires after the last owner let go does nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Concurrency/Clock.h"
#include "SpeakerLens/MeetChromiumAdapter.h"
#include "SpeakerLens/MeetingSpeakerSnapshot.h"
#include "SpeakerLens/MeetingSpeakerStartOptions.h"
#include "SpeakerLens/MeetingSurfaceSource.h"
#include "SpeakerLens/TeamsAdapter.h"
#include "SpeakerLens/ZoomAdapter.h"

namespace platform {
class DispatchQueue;
class DispatchSourceTimer;
}  // namespace platform

namespace sablewick {

class MeetSpeakerReader : public std::enable_shared_from_this<MeetSpeakerReader> {
 public:
  using SnapshotCallback = std::function<void(const MeetingSpeakerSnapshot&)>;

  static constexpr const char* kQueueLabel = "co.orvane.sablewick.meet-speaker-reader";
  static constexpr platform::Clock::Duration kDefaultPollInterval = std::chrono::milliseconds(250);
  // Teams windows are large; its walk gets more time than the default.
  static constexpr platform::Clock::Duration kTeamsTimeout = std::chrono::seconds(1);

  // `clock` drives the timer, the Zoom and Teams parsers' deadlines and the snapshots' stamps;
  // the Meet parser brings its own. A poll interval below 1 ns counts as 1 ns.
  MeetSpeakerReader(std::shared_ptr<MeetingSurfaceSource> source, MeetSnapshotParser meetParser,
                    platform::Clock::Duration pollInterval,
                    std::shared_ptr<platform::Clock> clock = platform::Clock::real());
  // Releases everything without stopping: a poll already on the queue still runs to its end.
  ~MeetSpeakerReader();
  MeetSpeakerReader(const MeetSpeakerReader&) = delete;
  MeetSpeakerReader& operator=(const MeetSpeakerReader&) = delete;

  // Begins a run: sequence from 1, fresh meeting and epoch ids, adapters reset, the first poll at
  // once. Ignored while running; the running options and callback stay.
  void start(MeetingSpeakerStartOptions options, SnapshotCallback callback);
  // Ends the run and waits for a callback in progress. Does nothing when not running.
  void stop();

 private:
  struct Header;
  struct Choice;

  void poll(std::uint64_t generation);
  Choice choose(const MeetingSurfaceResolution& resolution,
                const MeetingSpeakerStartOptions& options);
  ParsedMeetSnapshot parse(const ResolvedMeetingSurface& surface);
  std::optional<ParsedMeetSnapshot> retry(const ResolvedMeetingSurface& surface,
                                          const MeetingSpeakerStartOptions& options);
  void resetAdapters();
  void deliver(std::uint64_t generation, const Header& header, ParsedMeetSnapshot result);

  const std::shared_ptr<MeetingSurfaceSource> source_;
  MeetChromiumAdapter meetAdapter_;
  ZoomAdapter zoomAdapter_;
  TeamsAdapter teamsAdapter_;
  const platform::Clock::Duration pollInterval_;
  const std::shared_ptr<platform::Clock> clock_;
  const std::shared_ptr<platform::DispatchQueue> queue_;

  // Guards every field below; held only for bookkeeping, never while resolving, parsing or
  // calling back.
  std::mutex lock_;
  // Held around each delivery; stop() passes through it once as its barrier.
  std::mutex deliveryLock_;
  std::shared_ptr<platform::DispatchSourceTimer> timer_;
  SnapshotCallback callback_;
  bool running_ = false;
  std::uint64_t generation_ = 0;
  std::uint64_t tick_ = 0;
  std::uint64_t sequence_ = 0;
  std::optional<MeetingSpeakerStartOptions> options_;
  std::optional<std::string> surfaceIdentity_;
  std::string meetingInstanceId_;
  std::string clockEpochId_;
  std::vector<MeetingSpeakerParticipant> retainedParticipants_;
};

// Milliseconds of the system's uptime clock (which stands still while the machine sleeps), the
// clock of "observedAtMonotonicMs".
double sampleMeetingSpeakerMonotonicClockMs();

}  // namespace sablewick
