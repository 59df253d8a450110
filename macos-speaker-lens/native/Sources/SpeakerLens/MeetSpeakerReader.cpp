/*
 * Polls the meeting surfaces on a timer and hands the callback one snapshot per delivered poll. A
 * poll resolves the surfaces, chooses one, has the adapter of its kind parse it and stamps the
 * result with the identifiers of the current meeting. lock_ guards the fields and is held briefly,
 * while deliveryLock_ is held through the callback so that stop() can wait for it. A generation
 * number, raised by start() and stop(), ties a poll to the start it belongs to.
 */
#include "SpeakerLens/MeetSpeakerReader.h"

#include <algorithm>
#include <cassert>
#include <utility>

#include "Concurrency/DispatchQueue.h"
#include "Concurrency/DispatchSourceTimer.h"
#include "Foundation/UUID.h"
#include "SpeakerLens/BlindReason.h"

namespace sablewick {
namespace {

// How late a fire may come, so wake-ups can be coalesced.
constexpr platform::Clock::Duration kTimerLeeway = std::chrono::milliseconds(20);

std::string newIdentifier() { return platform::UUID::random().uuidString(); }

TeamsSnapshotParser teamsParser(std::shared_ptr<platform::Clock> clock) {
  MeetTraversalLimits limits;
  limits.timeout = MeetSpeakerReader::kTeamsTimeout;
  return TeamsSnapshotParser(limits, std::move(clock));
}

// A parse without a blind reason compares unequal, so a roster is not mistaken for a missing
// meeting.
bool isNoMeetingSurface(const ParsedMeetSnapshot& parsed) {
  return parsed.blindReason == BlindReason::noMeetingSurface;
}

double milliseconds(platform::Clock::Instant instant) {
  return std::chrono::duration<double, std::milli>(instant.time_since_epoch()).count();
}

}  // namespace

// The surface fields a snapshot opens with.
struct MeetSpeakerReader::Header {
  MeetingSpeakerAdapter adapter = MeetingSpeakerAdapter::meetChromium;
  std::string sourceBundleId;
  std::string engineBundleId;
  std::string engineVersion;
};

// What a poll made of one resolution.
struct MeetSpeakerReader::Choice {
  // The chosen surface, if any.
  std::shared_ptr<const ResolvedMeetingSurface> surface;
  // A blind reason of the resolution itself; the surface is then not parsed.
  std::optional<std::string> blindReason;
  // The chosen surface's parse, when choosing it took one.
  std::optional<ParsedMeetSnapshot> parsed;
  // The surface the header comes from: the chosen one, or the first of several none of which
  // holds a meeting.
  std::shared_ptr<const ResolvedMeetingSurface> headerSurface;
};

// The interval is raised to at least one clock tick, so the timer gets no zero or negative period.
// The clock is moved from in the queue_ initialiser, so queue_ must be declared after the members
// that copy it. The Meet parser comes with a clock of its own.
MeetSpeakerReader::MeetSpeakerReader(std::shared_ptr<MeetingSurfaceSource> source,
                                     MeetSnapshotParser meetParser,
                                     platform::Clock::Duration pollInterval,
                                     std::shared_ptr<platform::Clock> clock)
    : source_(std::move(source)),
      meetAdapter_(std::move(meetParser)),
      zoomAdapter_(ZoomSnapshotParser(MeetTraversalLimits(), clock)),
      teamsAdapter_(teamsParser(clock)),
      pollInterval_(std::max(pollInterval, platform::Clock::Duration(1))),
      clock_(clock),
      queue_(std::make_shared<platform::DispatchQueue>(
          kQueueLabel, platform::DispatchQoS::unspecified, std::move(clock))) {}

MeetSpeakerReader::~MeetSpeakerReader() = default;

void MeetSpeakerReader::start(MeetingSpeakerStartOptions options, SnapshotCallback callback) {
  assert(!weak_from_this().expired() && "MeetSpeakerReader must be owned by a shared_ptr");
  // Held here too: a stop on another thread may take the field's copy meanwhile.
  auto timer = std::make_shared<platform::DispatchSourceTimer>(queue_);
  std::uint64_t generation = 0;
  {
    std::lock_guard guard(lock_);
    // A start while running changes nothing: its options and callback are dropped and the current
    // recording goes on.
    if (running_) return;
    running_ = true;
    // If a start gets 1, a stop makes it 2 and the next start 3; a poll of 1 that is still reading
    // then finds 3 in deliver() and its result is dropped.
    generation = ++generation_;
    tick_ = 0;
    sequence_ = 0;
    options_ = std::move(options);
    surfaceIdentity_.reset();
    meetingInstanceId_ = newIdentifier();
    clockEpochId_ = newIdentifier();
    callback_ = std::move(callback);
    timer_ = timer;
  }
  // The reader holds the timer and the timer holds its handler, so a shared pointer in the handler
  // would keep the reader alive for ever.
  std::weak_ptr<MeetSpeakerReader> weak = weak_from_this();
  // Submitted before the timer runs, so the first poll finds the adapters reset.
  queue_->async([weak] {
    if (auto self = weak.lock()) self->resetAdapters();
  });
  // A stop that took the timer meanwhile has cancelled it, which makes these calls do nothing.
  timer->setEventHandler([weak, generation] {
    if (auto self = weak.lock()) self->poll(generation);
  });
  timer->schedule(clock_->now(), pollInterval_, kTimerLeeway);
  timer->resume();
}

void MeetSpeakerReader::stop() {
  std::shared_ptr<platform::DispatchSourceTimer> timer;
  {
    std::lock_guard guard(lock_);
    if (running_) {
      running_ = false;
      ++generation_;
      callback_ = nullptr;
      options_.reset();
      surfaceIdentity_.reset();
      retainedParticipants_.clear();
      // Taken out under the lock, so of two stops at once one gets the timer; the other goes
      // straight on to wait for deliveries.
      timer = std::move(timer_);
    }
  }
  if (timer) {
    timer->setEventHandler(nullptr);
    timer->cancel();
  }
  // Waits for a delivery in progress; later ones see the new generation.
  std::lock_guard barrier(deliveryLock_);
}

// Copies what it needs under lock_ and resolves and parses without it, so a slow application does
// not hold up stop() at that lock. The generation is tested here to save the work and again in
// deliver(), since a stop may come between.
void MeetSpeakerReader::poll(std::uint64_t generation) {
  MeetingSpeakerStartOptions options;
  {
    std::lock_guard guard(lock_);
    if (!running_ || generation_ != generation || !options_) return;
    options = *options_;
  }
  const MeetingSurfaceResolution resolution = source_->resolve(options.enabledTargets);
  std::uint64_t tick = 0;
  {
    std::lock_guard guard(lock_);
    tick = tick_++;
  }

  Choice choice = choose(resolution, options);
  Header header;
  if (const auto& surface = choice.headerSurface) {
    header = {surface->adapter, surface->sourceBundleId, surface->engineBundleId,
              surface->engineVersion};
  } else if (!options.enabledTargets.empty()) {
    // With no surface to describe, the first enabled target fills the header, so a reason such as
    // accessibilityDenied can still be delivered.
    const MeetingSpeakerTarget& first = options.enabledTargets.front();
    header = {first.adapter, first.sourceBundleId, first.engineBundleId,
              declaredEngineVersion(first)};
  } else {
    // Neither a surface nor a target: there is nothing to put in a header, so this poll delivers
    // no snapshot.
    return;
  }

  std::optional<std::string> identity;
  if (choice.surface) identity = choice.surface->identity();
  bool identityChanged = false;
  {
    std::lock_guard guard(lock_);
    // No surface counts as an identity of its own: a surface that vanishes and comes back makes
    // two changes, each with new identifiers. A first poll without a surface matches the cleared
    // field and keeps those from start().
    if (identity != surfaceIdentity_) {
      surfaceIdentity_ = identity;
      meetingInstanceId_ = newIdentifier();
      clockEpochId_ = newIdentifier();
      identityChanged = true;
    }
  }

  // Comes before the test of odd ticks, so a blind resolution is reported at every poll.
  if (choice.blindReason) {
    deliver(generation, header, ParsedMeetSnapshot::blind(*choice.blindReason));
    return;
  }
  const ResolvedMeetingSurface& surface = *choice.surface;
  // Meet snapshots go out on ticks 0, 2, 4 and so on, at half the rate of the other adapters. A
  // surface that has just changed is not made to wait for an even tick.
  if (surface.adapter == MeetingSpeakerAdapter::meetChromium && tick % 2 == 1 &&
      !identityChanged) {
    return;
  }
  if (identityChanged) {
    // The name history belongs to the former surface, so it is cleared and the surface parsed
    // afresh; a parse made by choose() was checked against the old names and is not used.
    resetAdapters();
    deliver(generation, header, parse(surface));
    return;
  }
  // With several surfaces choose() has parsed this one already, and using that result saves a
  // second round of reads.
  ParsedMeetSnapshot result = choice.parsed ? std::move(*choice.parsed) : parse(surface);
  if (isNoMeetingSurface(result)) {
    if (auto retried = retry(surface, options)) result = std::move(*retried);
  }
  deliver(generation, header, std::move(result));
}

// Narrows the resolution to one surface or a blind reason. A single surface is taken unparsed;
// several are parsed to find the one that holds a meeting. The choice must then match an enabled
// target and its accepted versions.
MeetSpeakerReader::Choice MeetSpeakerReader::choose(const MeetingSurfaceResolution& resolution,
                                                    const MeetingSpeakerStartOptions& options) {
  Choice choice;
  const auto& surfaces = resolution.surfaces;
  if (!resolution.accessibilityTrusted) {
    choice.blindReason = BlindReason::accessibilityDenied;
    return choice;
  }
  if (surfaces.empty()) {
    choice.blindReason = BlindReason::noSupportedProcess;
    return choice;
  }
  if (surfaces.size() == 1) {
    choice.surface = surfaces.front();
  } else {
    for (std::size_t i = 0; i < surfaces.size(); ++i) {
      for (std::size_t j = i + 1; j < surfaces.size(); ++j) {
        // Two surfaces of one kind are refused before anything is parsed, so past these loops an
        // adapter parses at most one surface per resolution and names from two meetings do not mix
        // in it.
        if (surfaces[i]->adapter != surfaces[j]->adapter) continue;
        choice.blindReason = BlindReason::multipleMeetingSurfaces;
        return choice;
      }
    }
    std::size_t meetings = 0;
    for (const auto& surface : surfaces) {
      ParsedMeetSnapshot parsed = parse(*surface);
      // Other blind reasons still count as a meeting: a surface whose parse ran into a time-out
      // competes with the rest.
      if (isNoMeetingSurface(parsed)) continue;
      ++meetings;
      choice.surface = surface;
      choice.parsed = std::move(parsed);
    }
    if (meetings == 0) {
      choice.blindReason = BlindReason::noMeetingSurface;
      choice.headerSurface = surfaces.front();
      return choice;
    }
    if (meetings > 1) {
      // Drops the last meeting found. headerSurface is still empty here, so the header comes from
      // the first enabled target.
      choice.surface.reset();
      choice.parsed.reset();
      choice.blindReason = BlindReason::multipleMeetingSurfaces;
      return choice;
    }
  }

  const ResolvedMeetingSurface& candidate = *choice.surface;
  choice.headerSurface = choice.surface;
  auto target = std::find_if(
      options.enabledTargets.begin(), options.enabledTargets.end(), [&](const auto& target) {
        return target.adapter == candidate.adapter &&
               target.sourceBundleId == candidate.sourceBundleId &&
               target.engineBundleId == candidate.engineBundleId;
      });
  if (target == options.enabledTargets.end() || candidate.engineVersion.empty()) {
    choice.blindReason = BlindReason::unsupportedVersion;
    return choice;
  }
  const auto& accepted = target->acceptedEngineVersions;
  // An empty list accepts every version that is known. Otherwise the whole string must be equal:
  // "1.2" in the list does not accept "1.2.0".
  if (!accepted.empty() &&
      std::find(accepted.begin(), accepted.end(), candidate.engineVersion) == accepted.end()) {
    choice.blindReason = BlindReason::unsupportedVersion;
  }
  return choice;
}

ParsedMeetSnapshot MeetSpeakerReader::parse(const ResolvedMeetingSurface& surface) {
  switch (surface.adapter) {
    case MeetingSpeakerAdapter::meetChromium:
      // The adapter holds its own state lock for the whole parse.
      return meetAdapter_.parse(surface.windows);
    case MeetingSpeakerAdapter::zoom:
      return zoomAdapter_.parse(surface.windows);
    case MeetingSpeakerAdapter::teams:
      return teamsAdapter_.parse(surface.windows);
  }
  return ParsedMeetSnapshot::blind(BlindReason::noMeetingSurface);
}

// A meeting window may drop out of the window list for a moment; when the last snapshot had a
// roster, one fresh look at the same surface tells that from a meeting that ended.
std::optional<ParsedMeetSnapshot> MeetSpeakerReader::retry(
    const ResolvedMeetingSurface& surface, const MeetingSpeakerStartOptions& options) {
  {
    std::lock_guard guard(lock_);
    // deliver() keeps the participants of the last snapshot, so once one without any has gone out,
    // later polls do not look twice.
    if (retainedParticipants_.empty()) return std::nullopt;
  }
  const std::string identity = surface.identity();
  const MeetingSurfaceResolution again = source_->resolve(options.enabledTargets);
  for (const auto& candidate : again.surfaces) {
    // Matching the identity keeps another surface's roster from going out under the header already
    // made for this one.
    if (candidate->identity() == identity) return parse(*candidate);
  }
  return std::nullopt;
}

void MeetSpeakerReader::resetAdapters() {
  meetAdapter_.resetRecording();
  zoomAdapter_.resetRecording();
  teamsAdapter_.resetRecording();
}

// Stamps and hands over one result, or drops it when its start is over. deliveryLock_ is taken
// before lock_, and stop() takes it after releasing lock_, so the two do not wait for each other
// in opposite order.
void MeetSpeakerReader::deliver(std::uint64_t generation, const Header& header,
                                ParsedMeetSnapshot result) {
  std::lock_guard delivery(deliveryLock_);
  MeetingSpeakerSnapshot snapshot;
  SnapshotCallback callback;
  {
    std::lock_guard guard(lock_);
    if (!running_ || generation_ != generation || !callback_ || !options_) return;
    // Must be copied here, since the participants are moved into the snapshot below.
    retainedParticipants_ = result.participants;
    snapshot.adapter = header.adapter;
    snapshot.sourceBundleId = header.sourceBundleId;
    snapshot.engineBundleId = header.engineBundleId;
    snapshot.engineVersion = header.engineVersion;
    snapshot.recordingSessionId = options_->recordingSessionId;
    snapshot.readerInstanceId = options_->readerInstanceId;
    snapshot.meetingInstanceId = meetingInstanceId_;
    snapshot.clockEpochId = clockEpochId_;
    // Counted at delivery, so the first snapshot has 1 and skipped ticks leave no gaps.
    snapshot.sequence = ++sequence_;
    // The time of delivery, taken after the surface was read.
    snapshot.observedAtMonotonicMs = milliseconds(clock_->now());
    snapshot.blindReason = std::move(result.blindReason);
    snapshot.participants = std::move(result.participants);
    snapshot.rosterIncomplete = result.rosterIncomplete;
    callback = callback_;
  }
  // Runs without lock_ but under deliveryLock_, so a stop on another thread returns only after the
  // callback has finished.
  callback(snapshot);
}

// Reads the real clock whichever clock a reader was given, so it compares with
// observedAtMonotonicMs when that reader uses the real clock too.
double sampleMeetingSpeakerMonotonicClockMs() { return milliseconds(platform::Clock::real()->now()); }

}  // namespace sablewick
