/*
 * Timers, blocks and source signals gather in a mutex-guarded state and run on the thread that
 * drives the loop. Producers notify a condition variable with the mutex held; runOnePass() takes
 * what is ready and calls it with the mutex free, and waitUntil() then sleeps until the next timer
 * date or new work. runUntil() and run() repeat that pair and differ in what ends them. Loops and
 * sources hold each other weakly, so neither keeps the other alive.
 */
#include "Concurrency/RunLoop.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "Concurrency/Activity.h"
#include "Concurrency/MachineClock.h"

namespace platform {

struct RunLoopSource::State {
  std::function<void()> perform;
  std::atomic<bool> signalled{false};
  std::mutex mutex;
  std::vector<std::weak_ptr<RunLoop::State>> loops;
};

struct RunLoop::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::function<void()>> blocks;
  std::vector<std::weak_ptr<RunLoopSource>> sources;
  // Keyed by fire date; a multimap keeps timers of one date in the order they were added.
  std::multimap<Clock::Instant, std::function<void()>> timers;
  bool stopRequested = false;

  // Whether something waits to be handled; called with `mutex` held.
  bool hasPendingWork() const {
    if (!blocks.empty() || stopRequested) return true;
    for (const auto& weakSource : sources) {
      std::shared_ptr<RunLoopSource> source = weakSource.lock();
      if (source && source->state_->signalled.load()) return true;
    }
    return false;
  }
};

RunLoopSource::RunLoopSource(std::function<void()> perform) : state_(std::make_shared<State>()) {
  state_->perform = std::move(perform);
}

void RunLoopSource::signal() {
  // The flag goes up before the notifications, each sent under its loop's mutex. A waiter tests
  // the flag under that mutex, so it either sees the signal or is already asleep when the
  // notification comes.
  state_->signalled.store(true);
  std::vector<std::weak_ptr<RunLoop::State>> loops;
  {
    std::lock_guard lock(state_->mutex);
    loops = state_->loops;
  }
  for (const auto& weakLoop : loops) {
    std::shared_ptr<RunLoop::State> loop = weakLoop.lock();
    if (!loop) continue;
    std::lock_guard lock(loop->mutex);
    loop->changed.notify_all();
  }
}

RunLoop::RunLoop() : state_(std::make_shared<State>()) {}

RunLoop& RunLoop::main() {
  static RunLoop* const mainLoop = new RunLoop();  // never destroyed: sources may outlive main()
  return *mainLoop;
}

RunLoop& RunLoop::current() {
  // On Linux the main thread's ID equals the process ID.
  if (::gettid() == ::getpid()) return main();
  thread_local std::unique_ptr<RunLoop> threadLoop(new RunLoop());
  return *threadLoop;
}

void RunLoop::addSource(const std::shared_ptr<RunLoopSource>& source) {
  {
    std::lock_guard lock(source->state_->mutex);
    source->state_->loops.push_back(state_);
  }
  std::lock_guard lock(state_->mutex);
  state_->sources.push_back(source);
  state_->changed.notify_all();
}

void RunLoop::addTimer(Clock::Instant fireDate, std::function<void()> action) {
  std::lock_guard lock(state_->mutex);
  state_->timers.emplace(fireDate, std::move(action));
  state_->changed.notify_all();
}

void RunLoop::perform(std::function<void()> block) {
  std::lock_guard lock(state_->mutex);
  state_->blocks.push_back(std::move(block));
  state_->changed.notify_all();
}

void RunLoop::stop() {
  std::lock_guard lock(state_->mutex);
  state_->stopRequested = true;
  state_->changed.notify_all();
}

bool RunLoop::runOnePass() {
  const Clock::Instant now = machineClock()->now();
  std::vector<std::function<void()>> dueTimers;
  std::deque<std::function<void()>> blocks;
  std::vector<std::shared_ptr<RunLoopSource>> sources;
  {
    std::lock_guard lock(state_->mutex);
    // The bound lies past timers due exactly now: with dates 5, 10 and 12 and a reading of 10, the
    // first two fire and 12 stays.
    auto endOfDue = state_->timers.upper_bound(now);
    for (auto timer = state_->timers.begin(); timer != endOfDue; ++timer) {
      dueTimers.push_back(std::move(timer->second));
    }
    state_->timers.erase(state_->timers.begin(), endOfDue);
    // Emptying the shared queue first means that a block which queues itself again waits for the
    // next pass instead of prolonging this one.
    blocks.swap(state_->blocks);
    std::erase_if(state_->sources, [](const auto& source) { return source.expired(); });
    for (const auto& weakSource : state_->sources) {
      if (auto source = weakSource.lock()) sources.push_back(std::move(source));
    }
  }
  for (auto& timer : dueTimers) timer();
  bool handled = !blocks.empty();
  for (auto& block : blocks) block();
  for (const auto& source : sources) {
    // Clearing the flag before the call keeps a signal that arrives during perform() for a later
    // pass.
    if (!source->state_->signalled.exchange(false)) continue;
    source->state_->perform();
    handled = true;
  }
  return handled;
}

Clock::Instant RunLoop::nextTimerDate() const {
  std::lock_guard lock(state_->mutex);
  return state_->timers.empty() ? Clock::Instant::max() : state_->timers.begin()->first;
}

void RunLoop::waitUntil(Clock::Instant wakeDate) {
  std::shared_ptr<Clock> clock = machineClock();
  std::unique_lock lock(state_->mutex);
  if (state_->hasPendingWork()) return;
  auto ready = [&] { return state_->hasPendingWork(); };
  if (wakeDate == Clock::Instant::max()) {
    detail::blockingWait(lock, state_->changed, ready);
    return;
  }
  // The real clock reads the steady clock, so the wait can end early for new work.
  if (clock == Clock::real()) {
    state_->changed.wait_until(lock, wakeDate, ready);
    return;
  }
  // Keeping the mutex through the sleep would block perform(), addTimer() and stop() until the
  // date came.
  lock.unlock();
  clock->sleepUntil(wakeDate);
}

bool RunLoop::runUntil(Clock::Instant limitDate) {
  for (;;) {
    if (runOnePass()) return true;
    if (machineClock()->now() >= limitDate) return false;
    // With a limit of 10 and a timer at 4, the loop wakes at 4, fires it, then waits for 10 and
    // makes a last pass before returning false.
    waitUntil(std::min(limitDate, nextTimerDate()));
  }
}

void RunLoop::run() {
  auto consumeStop = [&] {
    std::lock_guard lock(state_->mutex);
    return std::exchange(state_->stopRequested, false);
  };
  for (;;) {
    if (consumeStop()) return;
    runOnePass();
    // A stop() made by a callback is seen here, before the wait. One that comes later still counts
    // as pending work, so waitUntil() returns and the check at the top ends the run.
    if (consumeStop()) return;
    waitUntil(nextTimerDate());
  }
}

}  // namespace platform
