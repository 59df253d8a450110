/*
 * Runs a queue's blocks on one worker thread, started when the first block arrives. async(),
 * asyncAfter() and runSync() all go through State::enqueue, which appends a job under the mutex;
 * the worker takes jobs from the front and runs each with the mutex released. The queue, its
 * worker and pending delayed blocks share ownership of the state, so it can outlive the queue
 * object.
 */
#include "Concurrency/DispatchQueue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "Concurrency/Activity.h"
#include "Foundation/Precondition.h"

namespace platform {

namespace {

struct Job {
  std::function<void()> block;
  std::shared_ptr<detail::Activity> activity;
};

}  // namespace

namespace {
// The state of the queue whose block the calling thread runs.
thread_local const void* tCurrentQueue = nullptr;
}  // namespace

struct DispatchQueue::State : std::enable_shared_from_this<State> {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Job> jobs;
  bool stopping = false;
  std::thread worker;

  void enqueue(std::function<void()> block) {
    std::lock_guard lock(mutex);
    if (stopping) return;
    jobs.push_back({std::move(block), detail::currentActivity()});
    if (!worker.joinable()) worker = std::thread([self = shared_from_this()] { self->run(); });
    changed.notify_all();
  }

  void run();
};

void DispatchQueue::State::run() {
  tCurrentQueue = this;
  std::unique_lock lock(mutex);
  for (;;) {
    changed.wait(lock, [&] { return !jobs.empty() || stopping; });
    // Empty here means stopping, so blocks submitted before destruction still run first.
    if (jobs.empty()) break;
    Job job = std::move(jobs.front());
    jobs.pop_front();
    lock.unlock();
    {
      detail::ActivityScope scope(std::move(job.activity));
      job.block();
      // Destroys the block's captures while the mutex is free, since a captured object's
      // destructor may submit to this queue.
      job.block = nullptr;
    }
    lock.lock();
  }
  tCurrentQueue = nullptr;
}

DispatchQueue::DispatchQueue(std::string label, DispatchQoS qos, std::shared_ptr<Clock> clock)
    : label_(std::move(label)),
      qos_(qos),
      clock_(clock ? std::move(clock) : Clock::real()),
      state_(std::make_shared<State>()) {}

DispatchQueue::~DispatchQueue() {
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  state_->changed.notify_all();
  // With stopping set, enqueue can't start another worker, so the thread can be moved out and
  // joined without the mutex, which the worker needs to finish.
  std::thread worker = std::move(state_->worker);
  lock.unlock();
  if (!worker.joinable()) return;
  // The last owner may let go of the queue from one of its own blocks.
  if (worker.get_id() == std::this_thread::get_id()) {
    worker.detach();
  } else {
    worker.join();
  }
}

void DispatchQueue::async(std::function<void()> block) { state_->enqueue(std::move(block)); }

void DispatchQueue::asyncAfter(Clock::Instant deadline, std::function<void()> block) {
  // Captures the state, not the queue, so a delayed block doesn't keep the queue alive.
  clock_->schedule(deadline, [state = state_, block = std::move(block)]() mutable {
    state->enqueue(std::move(block));
  });
}

bool DispatchQueue::isCurrent() const { return tCurrentQueue == state_.get(); }

void DispatchQueue::runSync(const std::function<void()>& block) {
  precondition(!isCurrent(), "DispatchQueue::sync called from its own queue");
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  state_->enqueue([&] {
    block();
    // Notifying under the lock keeps the waiter from returning, and destroying these locals,
    // before notify_all() is done.
    std::lock_guard lock(mutex);
    done = true;
    finished.notify_all();
  });
  std::unique_lock lock(mutex);
  finished.wait(lock, [&] { return done; });
}

}  // namespace platform
