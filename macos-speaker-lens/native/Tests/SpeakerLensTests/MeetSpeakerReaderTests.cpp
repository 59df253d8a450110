/*
 * Drives MeetSpeakerReader through polls and checks which snapshots reach its callback, how they
 * are numbered and identified, and when a poll reports itself blind. In all tests but the last, a
 * virtual clock runs the polls, so a test decides exactly how many happen. A start makes a first
 * poll due at once, and each further interval brings another. Two tests hold a poll or a callback
 * at a gate to pin down what stop waits for, and the last one races start, stop and destruction in
 * real time.
 */
#include "SpeakerLens/MeetSpeakerReader.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "Accessibility/SimulatedAccessibility.h"
#include "Concurrency/VirtualClock.h"
#include "Desktop/SimulatedDesktop.h"
#include "SpeakerLens/BlindReason.h"
#include "SpeakerLens/SyntheticWindowSource.h"
#include "SpeakerLens/SystemMeetingSurfaceSource.h"
#include "SpeakerLensTestSupport.h"

namespace sablewick {
namespace {

using namespace std::chrono_literals;
using Surface = std::shared_ptr<const ResolvedMeetingSurface>;

// The reader's polling period and also the step by which the fixture advances the clock, so one
// step is one poll.
constexpr auto kInterval = 250ms;

// Read as two participants: the list entry "Grace Hopper (Me)" joins the tile of the same name and
// does not count as a third.
const char* const kZoomMeeting = R"json({"windows":[{"role":"AXWindow","title":"Zoom Meeting","children":[
  {"role":"AXTabGroup","description":"Ada Lovelace, Computer audio unmuted, Video on, Active Speaker"},
  {"role":"AXTabGroup","description":"Grace Hopper, Computer audio muted, Video on"},
  {"role":"AXGroup","title":"Participants","children":[
    {"identifier":"ZMHCTableItemType_PANELIST","children":[
      {"role":"AXStaticText","value":"Grace Hopper (Me)"}]}]}]}]})json";
// Zoom is running but not in a meeting, which a poll reports as noMeetingSurface when nothing
// better is found.
const char* const kZoomHome = R"({"windows":[{"role":"AXWindow","title":"Zoom Workplace"}]})";

// Source and engine share one bundle identifier here. Without accepted versions the target does
// not restrict the engine: kMeet passes none, and its surface with version 130.0 is read.
MeetingSpeakerTarget target(MeetingSpeakerAdapter adapter, std::string bundleId,
                            std::vector<std::string> accepted = {}) {
  return {adapter, bundleId, bundleId, std::move(accepted)};
}

// The pid is part of what makes two surfaces the same or different to the reader, so tests vary it
// alone to simulate another process. An empty version stands for an engine that was not found.
Surface surface(MeetingSpeakerAdapter adapter, std::string bundleId, std::string version,
                std::int32_t pid, AXNodeList windows) {
  auto made = std::make_shared<ResolvedMeetingSurface>();
  made->adapter = adapter;
  made->sourceBundleId = bundleId;
  made->engineBundleId = bundleId;
  made->engineVersion = std::move(version);
  made->processIdentifier = pid;
  made->windows = std::move(windows);
  return made;
}

const MeetingSpeakerTarget kMeet = target(MeetingSpeakerAdapter::meetChromium, "com.google.Chrome");
// The accepted version equals the one zoomSurface reports. It also appears in snapshots that have
// no surface to take a version from.
const MeetingSpeakerTarget kZoom = target(MeetingSpeakerAdapter::zoom, "us.zoom.xos", {"6.4.0"});
const MeetingSpeakerTarget kTeams = target(MeetingSpeakerAdapter::teams, "com.microsoft.teams2");

Surface meetSurface(std::int32_t pid = 10) {
  return surface(MeetingSpeakerAdapter::meetChromium, kMeet.sourceBundleId, "130.0", pid,
                 test::meetRoster({"Ada", "Grace"}, "Ada"));
}
Surface zoomSurface(const char* windows, std::int32_t pid = 20) {
  return surface(MeetingSpeakerAdapter::zoom, kZoom.sourceBundleId, "6.4.0", pid,
                 test::windowsFrom(windows));
}

// The flag says that accessibility access is granted. With false, the reader reports
// accessibilityDenied instead of choosing a surface.
MeetingSurfaceResolution trusted(std::vector<Surface> surfaces) { return {true, std::move(surfaces)}; }

// Answers each resolution from a script the test may change between polls.
class ScriptedSource : public MeetingSurfaceSource {
 public:
  using Script = std::function<MeetingSurfaceResolution(int call)>;

  explicit ScriptedSource(Script script) : script_(std::move(script)) {}
  // Copies the script under the lock but runs it after releasing it, so a script that waits at a
  // gate does not block setScript.
  MeetingSurfaceResolution resolve(const std::vector<MeetingSpeakerTarget>&) override {
    Script script;
    {
      std::lock_guard guard(mutex_);
      script = script_;
    }
    // The script receives the count before the increment, so the first resolution is call 0.
    return script(calls_++);
  }
  void setScript(Script script) {
    std::lock_guard guard(mutex_);
    script_ = std::move(script);
  }
  int calls() const { return calls_; }

 private:
  std::mutex mutex_;
  Script script_;
  std::atomic<int> calls_{0};
};

std::shared_ptr<ScriptedSource> fixed(MeetingSurfaceResolution resolution) {
  return std::make_shared<ScriptedSource>([resolution](int) { return resolution; });
}

// Collects what the reader delivers. The callback keeps a pointer to this object, so the recorder
// has to exist whenever a poll can still deliver to it; the lock allows polls on another thread.
class Recorder {
 public:
  MeetSpeakerReader::SnapshotCallback callback() {
    return [this](const MeetingSpeakerSnapshot& snapshot) {
      std::lock_guard guard(mutex_);
      snapshots_.push_back(snapshot);
    };
  }
  // Returns a copy, so a test can keep comparing it while later polls add more.
  std::vector<MeetingSpeakerSnapshot> snapshots() const {
    std::lock_guard guard(mutex_);
    return snapshots_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<MeetingSpeakerSnapshot> snapshots_;
};

MeetingSpeakerStartOptions options(std::vector<MeetingSpeakerTarget> targets) {
  return {"session-1", "reader-1", std::move(targets)};
}

// A reader on a virtual clock together with a recorder for its snapshots. Nothing is polled until
// a test calls poll or moves the clock.
struct ReaderFixture {
  explicit ReaderFixture(std::shared_ptr<MeetingSurfaceSource> source)
      : reader(std::make_shared<MeetSpeakerReader>(
            std::move(source), MeetSnapshotParser({}, clock), kInterval, clock)) {}
  // Stops before the members go. The recorder is declared last and so destroyed first, while the
  // reader may still hold a callback into it.
  ~ReaderFixture() { reader->stop(); }

  // Runs the first poll of a start, then `more` polls.
  void poll(int more = 0) {
    // The first poll is due without any time passing, so poll(2) makes three polls in all.
    clock->runDueWork();
    for (int i = 0; i < more; ++i) clock->advance(kInterval);
  }

  // Has to stay declared before the reader: members are initialised in declaration order, and the
  // reader's initialiser already uses the clock.
  std::shared_ptr<platform::VirtualClock> clock = test::virtualClock();
  std::shared_ptr<MeetSpeakerReader> reader;
  Recorder recorder;
};

// One run keeps both of its identifiers while the sequence counts up from 1. After a stop, the
// next start numbers from 1 again and takes new identifiers, although the surface is the same.
TEST(MeetSpeakerReaderTests, NumbersSnapshotsFromOneAndRestartsWithFreshIdentifiers) {
  ReaderFixture fixture(std::make_shared<SyntheticWindowSource>(
      SyntheticFixture::decode(kZoomMeeting)));
  fixture.reader->start(options({kZoom}), fixture.recorder.callback());
  fixture.poll(2);

  auto first = fixture.recorder.snapshots();
  ASSERT_EQ(first.size(), 3u);
  for (std::uint64_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(first[i].sequence, i + 1);
    EXPECT_EQ(first[i].meetingInstanceId, first[0].meetingInstanceId);
    EXPECT_EQ(first[i].clockEpochId, first[0].clockEpochId);
  }
  EXPECT_EQ(first[0].adapter, MeetingSpeakerAdapter::zoom);
  EXPECT_EQ(first[0].engineVersion, "6.4.0");
  EXPECT_EQ(first[0].recordingSessionId, "session-1");
  EXPECT_EQ(first[0].readerInstanceId, "reader-1");
  EXPECT_FALSE(first[0].blindReason) << *first[0].blindReason;
  EXPECT_EQ(first[0].participants.size(), 2u);
  EXPECT_NE(first[0].meetingInstanceId, first[0].clockEpochId);
  // A version 4 UUID in upper case: the third group starts with 4 and the fourth with 8, 9, A or
  // B.
  const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  EXPECT_TRUE(std::regex_match(first[0].meetingInstanceId, uuid)) << first[0].meetingInstanceId;
  EXPECT_TRUE(std::regex_match(first[0].clockEpochId, uuid)) << first[0].clockEpochId;
  EXPECT_LT(first[0].observedAtMonotonicMs, first[2].observedAtMonotonicMs);

  // A second start while running changes nothing.
  Recorder ignored;
  fixture.reader->start(options({kMeet}), ignored.callback());
  fixture.poll(1);
  EXPECT_TRUE(ignored.snapshots().empty());
  // The first run goes on undisturbed: three polls before the ignored start and one after it give
  // sequence 4.
  EXPECT_EQ(fixture.recorder.snapshots().back().sequence, 4u);

  fixture.reader->stop();
  // Two intervals after the stop add nothing, so the count stays at four.
  fixture.poll(2);
  EXPECT_EQ(fixture.recorder.snapshots().size(), 4u);

  Recorder again;
  fixture.reader->start(options({kZoom}), again.callback());
  fixture.poll();
  const auto restarted = again.snapshots();
  ASSERT_EQ(restarted.size(), 1u);
  EXPECT_EQ(restarted[0].sequence, 1u);
  EXPECT_NE(restarted[0].meetingInstanceId, first[0].meetingInstanceId);
  EXPECT_NE(restarted[0].clockEpochId, first[0].clockEpochId);
}

// Both identifiers stay while the same process is found and change with the pid, when the surface
// disappears and when it returns. The return counts as new even though pid 21 was seen before the
// gap.
TEST(MeetSpeakerReaderTests, RenewsIdentifiersExactlyWhenTheSurfaceIdentityChanges) {
  // Poll by poll: the same Zoom process, another pid, no surface, the other pid again.
  auto source = std::make_shared<ScriptedSource>([](int call) {
    // Each poll has to resolve exactly once for these call numbers to match the polls.
    switch (call) {
      case 0:
      case 1: return trusted({zoomSurface(kZoomMeeting, 20)});
      case 2: return trusted({zoomSurface(kZoomMeeting, 21)});
      case 3: return trusted({});
      default: return trusted({zoomSurface(kZoomMeeting, 21)});
    }
  });
  ReaderFixture fixture(source);
  fixture.reader->start(options({kZoom}), fixture.recorder.callback());
  fixture.poll(4);

  const auto snapshots = fixture.recorder.snapshots();
  ASSERT_EQ(snapshots.size(), 5u);
  EXPECT_EQ(snapshots[1].meetingInstanceId, snapshots[0].meetingInstanceId);
  // Compares neighbours only: poll 2 brings the new pid, poll 3 the gap and poll 4 the return.
  for (int i = 2; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(snapshots[i].meetingInstanceId, snapshots[i - 1].meetingInstanceId);
    EXPECT_NE(snapshots[i].clockEpochId, snapshots[i - 1].clockEpochId);
  }
  EXPECT_EQ(snapshots[3].blindReason, BlindReason::noSupportedProcess);
  // No surface was found on this poll, so the version in the header comes from the target's
  // accepted list.
  EXPECT_EQ(snapshots[3].engineVersion, "6.4.0");
}

// Every poll resolves the surfaces, but an unchanged Meet surface is parsed and delivered on even
// ticks only. Of the five polls, ticks 0, 2 and 4 deliver.
TEST(MeetSpeakerReaderTests, ReadsAnUnchangedMeetSurfaceOnEverySecondPoll) {
  auto source = fixed(trusted({meetSurface(10)}));
  ReaderFixture fixture(source);
  fixture.reader->start(options({kMeet}), fixture.recorder.callback());
  fixture.poll(4);
  auto snapshots = fixture.recorder.snapshots();
  ASSERT_EQ(snapshots.size(), 3u);
  EXPECT_EQ(source->calls(), 5);
  // A skipped poll uses up no sequence number, so the third delivery is 3 although it came from
  // the fifth poll.
  EXPECT_EQ(snapshots[2].sequence, 3u);
  EXPECT_FALSE(snapshots[0].blindReason);
  EXPECT_EQ(snapshots[0].participants.size(), 2u);

  // Tick 5 is odd, but the surface changed: delivered at once, with new identifiers.
  source->setScript([](int) { return trusted({meetSurface(11)}); });
  fixture.clock->advance(kInterval);
  snapshots = fixture.recorder.snapshots();
  ASSERT_EQ(snapshots.size(), 4u);
  EXPECT_NE(snapshots[3].meetingInstanceId, snapshots[2].meetingInstanceId);
  EXPECT_EQ(snapshots[3].participants.size(), 2u);
}

// Each row is a single poll of a new reader. The reader reads a surface when exactly one is a
// candidate; otherwise it delivers a snapshot with no participants and the reason, under a header
// taken from a target or a surface.
TEST(MeetSpeakerReaderTests, ChoosesOneSurfaceOrSaysWhyNot) {
  struct Case {
    const char* name;
    std::vector<MeetingSpeakerTarget> targets;
    MeetingSurfaceResolution resolution;
    // Nothing delivered when absent.
    std::optional<MeetingSpeakerAdapter> adapter;
    // "unknown" where the header comes from a target without accepted versions, and empty where
    // the surface itself has no version.
    std::string engineVersion;
    // Absent when the participants were read.
    std::optional<std::string> blindReason;
    std::size_t participants;
  };
  const auto zoomMeeting = zoomSurface(kZoomMeeting);
  const auto zoomHome = zoomSurface(kZoomHome);
  // The window belongs to no Teams meeting, so this surface gives way to one that has a meeting.
  const auto teamsEmpty = surface(MeetingSpeakerAdapter::teams, kTeams.sourceBundleId, "25.1", 30,
                                  test::windowsFrom(kZoomHome));
  // The order inside a row matters. With Teams first among the targets and nothing running, the
  // header names Teams. In the row without a meeting anywhere, Zoom is the first target but Teams
  // the first surface, and the header names Teams with 25.1. Where two surfaces compete, the
  // version is "unknown" and not the 130.0 of the Meet surface, because the header then comes from
  // the first target.
  const std::vector<Case> cases = {
      {"untrusted", {kZoom, kMeet}, {false, {}}, MeetingSpeakerAdapter::zoom, "6.4.0",
       BlindReason::accessibilityDenied, 0},
      {"untrusted without targets", {}, {false, {}}, std::nullopt, "", std::nullopt, 0},
      {"nothing running, first target's header", {kTeams, kZoom}, trusted({}),
       MeetingSpeakerAdapter::teams, "unknown", BlindReason::noSupportedProcess, 0},
      {"two Meet browsers", {kMeet, kZoom}, trusted({meetSurface(10), meetSurface(11)}),
       MeetingSpeakerAdapter::meetChromium, "unknown", BlindReason::multipleMeetingSurfaces, 0},
      {"Meet and a Zoom meeting", {kMeet, kZoom}, trusted({meetSurface(), zoomMeeting}),
       MeetingSpeakerAdapter::meetChromium, "unknown", BlindReason::multipleMeetingSurfaces, 0},
      {"Meet and Zoom without a meeting", {kZoom, kMeet}, trusted({zoomHome, meetSurface()}),
       MeetingSpeakerAdapter::meetChromium, "130.0", std::nullopt, 2},
      {"Zoom meeting and an empty Teams", {kTeams, kZoom}, trusted({teamsEmpty, zoomMeeting}),
       MeetingSpeakerAdapter::zoom, "6.4.0", std::nullopt, 2},
      {"no meeting anywhere, first surface's header", {kZoom, kTeams},
       trusted({teamsEmpty, zoomHome}), MeetingSpeakerAdapter::teams, "25.1",
       BlindReason::noMeetingSurface, 0},
      {"engine not found", {kZoom},
       trusted({surface(MeetingSpeakerAdapter::zoom, "us.zoom.xos", "", 20, {})}),
       MeetingSpeakerAdapter::zoom, "", BlindReason::unsupportedVersion, 0},
      {"version not accepted",
       {target(MeetingSpeakerAdapter::zoom, "us.zoom.xos", {"6.3.0", "6.3.1"})},
       trusted({zoomMeeting}), MeetingSpeakerAdapter::zoom, "6.4.0",
       BlindReason::unsupportedVersion, 0},
      {"no target for the surface", {kMeet}, trusted({zoomMeeting}), MeetingSpeakerAdapter::zoom,
       "6.4.0", BlindReason::unsupportedVersion, 0},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // A new reader for each row, so no earlier roster can set off the second look that the next
    // test covers.
    ReaderFixture fixture(fixed(row.resolution));
    fixture.reader->start(options(row.targets), fixture.recorder.callback());
    fixture.poll();
    const auto snapshots = fixture.recorder.snapshots();
    // With no targets and no surfaces there is nothing to fill a header from, so the poll delivers
    // nothing.
    if (!row.adapter) {
      EXPECT_TRUE(snapshots.empty());
      continue;
    }
    ASSERT_EQ(snapshots.size(), 1u);
    EXPECT_EQ(snapshots[0].adapter, *row.adapter);
    EXPECT_EQ(snapshots[0].engineVersion, row.engineVersion);
    EXPECT_EQ(snapshots[0].blindReason, row.blindReason);
    EXPECT_EQ(snapshots[0].participants.size(), row.participants);
    EXPECT_FALSE(snapshots[0].rosterIncomplete);
  }
}

// When a roster is followed by a poll that finds no meeting, the reader resolves once more within
// that same poll. The retry counts only if it finds the surface of the earlier roster again, so a
// meeting under another pid is still reported as missing.
TEST(MeetSpeakerReaderTests, LooksAgainOnceWhenAMeetingWindowVanishesAfterARoster) {
  struct Case {
    const char* name;
    // The second poll's first resolution is the home window; this answers the retry.
    const char* retryWindows;
    // 20 is the pid of the first two resolutions, and any other value makes the retry a different
    // surface.
    std::int32_t retryPid;
    std::optional<std::string> blindReason;
    std::size_t participants;
  };
  const std::vector<Case> cases = {
      {"same surface back", kZoomMeeting, 20, std::nullopt, 2},
      {"another process", kZoomMeeting, 21, BlindReason::noMeetingSurface, 0},
      {"still gone", kZoomHome, 20, BlindReason::noMeetingSurface, 0},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // Holds row by reference, which is enough because source and fixture end with the loop body.
    auto source = std::make_shared<ScriptedSource>([&row](int call) {
      if (call == 0) return trusted({zoomSurface(kZoomMeeting)});
      if (call == 1) return trusted({zoomSurface(kZoomHome)});
      return trusted({zoomSurface(row.retryWindows, row.retryPid)});
    });
    ReaderFixture fixture(source);
    fixture.reader->start(options({kZoom}), fixture.recorder.callback());
    fixture.poll(1);
    const auto snapshots = fixture.recorder.snapshots();
    ASSERT_EQ(snapshots.size(), 2u);
    // One resolution for the first poll and two for the second. In the "still gone" row this also
    // shows that the retry is not repeated.
    EXPECT_EQ(source->calls(), 3);
    EXPECT_EQ(snapshots[1].blindReason, row.blindReason);
    EXPECT_EQ(snapshots[1].participants.size(), row.participants);
  }

  // After a snapshot without participants there is nothing to look again for.
  auto source = fixed(trusted({zoomSurface(kZoomHome)}));
  ReaderFixture fixture(source);
  fixture.reader->start(options({kZoom}), fixture.recorder.callback());
  fixture.poll(2);
  EXPECT_EQ(fixture.recorder.snapshots().size(), 3u);
  // Three polls, three resolutions: the first snapshot was already without participants.
  EXPECT_EQ(source->calls(), 3);
}

// Lets a test hold a thread at one point and release it later.
class Gate {
 public:
  void arriveAndWait() {
    std::unique_lock lock(mutex_);
    arrived_ = true;
    // Both kinds of waiter share one condition variable, so everyone is woken and checks its own
    // flag.
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  void waitForArrival() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return arrived_; });
  }
  void open() {
    std::lock_guard guard(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool arrived_ = false;
  bool open_ = false;
};

// Holds the first callback at the gate while another thread calls stop, then checks that stop came
// back only once the callback had finished.
TEST(MeetSpeakerReaderTests, StopReturnsOnlyAfterTheRunningCallbackAndNoneFollows) {
  ReaderFixture fixture(fixed(trusted({zoomSurface(kZoomMeeting)})));
  Gate gate;
  std::atomic<int> calls{0};
  std::atomic<bool> callbackEnded{false};
  fixture.reader->start(options({kZoom}), [&](const MeetingSpeakerSnapshot&) {
    // Only the first callback waits. A later one would run through and show up in the final count.
    if (++calls == 1) gate.arriveAndWait();
    callbackEnded = true;
  });
  std::thread poller([&] { fixture.poll(); });
  gate.waitForArrival();

  std::atomic<bool> endedWhenStopReturned{false};
  std::thread stopper([&] {
    fixture.reader->stop();
    // Read directly after stop returns, so a stop that did not wait would record false here.
    endedWhenStopReturned = callbackEnded.load();
  });
  // Gives stop() the chance to reach its barrier; the check below holds either way.
  std::this_thread::sleep_for(20ms);
  // Has to come before the joins: stop waits for the callback, and the callback waits for the
  // gate.
  gate.open();
  stopper.join();
  poller.join();
  EXPECT_TRUE(endedWhenStopReturned);

  // Long enough for four more polls, had the stop left any scheduled.
  fixture.clock->advance(kInterval * 4);
  EXPECT_EQ(calls, 1);
}

// The first run is stopped and replaced while its poll is still inside resolve. Once released,
// that poll must reach neither the old callback nor the new one, and must not use up a number of
// the new run.
TEST(MeetSpeakerReaderTests, DropsAPollOfAnEarlierRun) {
  Gate gate;
  auto source = std::make_shared<ScriptedSource>([&gate](int call) {
    if (call == 0) gate.arriveAndWait();
    return trusted({zoomSurface(kZoomMeeting)});
  });
  ReaderFixture fixture(source);
  Recorder old;
  fixture.reader->start(options({kZoom}), old.callback());
  std::thread poller([&] { fixture.poll(); });
  gate.waitForArrival();

  // Neither waits for the resolution in progress.
  fixture.reader->stop();
  fixture.reader->start(options({kZoom}), fixture.recorder.callback());
  gate.open();
  poller.join();
  EXPECT_TRUE(old.snapshots().empty());

  // The clock has not moved since the second start, so that run has a single poll due, whichever
  // thread carries it out.
  fixture.poll();
  const auto snapshots = fixture.recorder.snapshots();
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_EQ(snapshots[0].sequence, 1u);
  EXPECT_TRUE(old.snapshots().empty());
}

// Zoom in a meeting whose participants item never opens the list, so the live source presses it
// on each of its first five resolutions.
const char* const kLiveZoom = R"json({
  "desktop": {"applications": [{"bundleIdentifier": "us.zoom.xos", "pid": 20,
                                "bundlePath": "/Applications/zoom.us.app"}],
              "bundles": [{"path": "/Applications/zoom.us.app",
                           "info": {"CFBundleShortVersionString": "6.4.0"}}]},
  "accessibility": {"trusted": true, "applications": [{"pid": 20,
    "menuBar": {"children": [{"role": "AXMenuItem", "identifier": "onManageParticipants:",
                              "actions": {"AXPress": {"result": "cannotComplete"}}}]},
    "windows": [{"role": "AXWindow", "title": "Zoom Meeting", "children": [
      {"role": "AXTabGroup", "description": "Ada Lovelace, Computer audio unmuted, Active Speaker"},
      {"role": "AXTabGroup", "description": "Grace Hopper, Computer audio muted"}]}]}]}})json";

// Repeats short lives of a reader polling every millisecond, to bring stop, start and destruction
// into many different overlaps with a running poll.
TEST(MeetSpeakerReaderTests, StartsStopsAndIsDestroyedWhilePollingOnTheRealClock) {
  const auto machine = nlohmann::json::parse(kLiveZoom);
  platform::SimulatedDesktop::shared().load(machine["desktop"].dump());
  platform::SimulatedAccessibility::shared().load(machine["accessibility"].dump());
  const std::vector<std::shared_ptr<MeetingSurfaceSource>> sources = {
      std::make_shared<SyntheticWindowSource>(SyntheticFixture::decode(kZoomMeeting)),
      std::make_shared<SystemMeetingSurfaceSource>()};
  for (int round = 0; round < 20; ++round) {
    // Even rounds use the synthetic source and odd rounds the live one, which presses a menu item
    // while resolving.
    const auto& source = sources[round % 2];
    auto reader = std::make_shared<MeetSpeakerReader>(source, MeetSnapshotParser(), 1ms);
    std::mutex mutex;
    std::condition_variable delivered;
    int count = 0;
    reader->start(options({kZoom}), [&](const MeetingSpeakerSnapshot&) {
      std::lock_guard guard(mutex);
      ++count;
      delivered.notify_all();
    });
    {
      std::unique_lock lock(mutex);
      // Two deliveries prove that polling is under way before the stops begin.
      delivered.wait(lock, [&] { return count >= 2; });
    }
    std::thread other([&] { reader->stop(); });
    // In even rounds two threads stop the reader at the same time; in odd rounds only the other
    // thread does.
    if (round % 2 == 0) reader->stop();
    other.join();
    // Both stops have returned by now, so the first callback can no longer change the count.
    const int stoppedAt = [&] {
      std::lock_guard guard(mutex);
      return count;
    }();
    std::thread starter([&] { reader->start(options({kZoom}), [](const auto&) {}); });
    reader->stop();  // may come before, during or after that start
    starter.join();
    // Makes sure the reader is running whichever side won the race: if the racing start is still
    // in effect, this call changes nothing.
    reader->start(options({kZoom}), [](const MeetingSpeakerSnapshot&) {});
    // Releases the test's only owning pointer with no stop before it, so ending the polls is left
    // to the destructor.
    reader.reset();  // destroyed while running
    EXPECT_GE(stoppedAt, 2);
  }
  // The simulators are shared by the whole process, so later tests would otherwise find this Zoom
  // machine.
  platform::SimulatedDesktop::shared().reset();
  platform::SimulatedAccessibility::shared().reset();
}

}  // namespace
}  // namespace sablewick
