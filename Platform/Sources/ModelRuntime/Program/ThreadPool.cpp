#include "ThreadPool.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "WorkingMemory.h"

namespace platform::mil {

namespace {

thread_local bool tAlone = false;
thread_local int tChunkDepth = 0;  // chunks of loops running on this thread, one inside another
// The size of this thread's OpenMP team and until when its threads still spin for work.
thread_local int tTeamThreads = 0;
thread_local std::chrono::steady_clock::time_point tTeamSpinsUntil;

// Shorter than libgomp's default wait before its threads sleep (about 10 ms here).
constexpr auto kTeamSpin = std::chrono::milliseconds(8);

// How long an idle worker looks for the next loop, and a caller for its loop's last chunks,
// before sleeping. The loops of one prediction follow each other within microseconds; a thread
// put to sleep between them takes longer to wake than that (far longer on a virtual machine,
// whose idle processors the host deschedules), and every loop waits for its slowest chunk.
constexpr auto kSpin = std::chrono::microseconds(100);
// How long a caller waits awake for its loop's running chunks before sleeping.
constexpr auto kYield = std::chrono::milliseconds(20);

void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// Looks for `ready` to hold, for at most kSpin.
template <typename Ready>
void spinFor(Ready ready) {
  const auto deadline = std::chrono::steady_clock::now() + kSpin;
  for (int i = 1; !ready(); ++i) {
    pause();
    if (i % 64 == 0 && std::chrono::steady_clock::now() >= deadline) return;
  }
}

// Looks for `ready` to hold, yielding the processor between looks, for at most kYield: for the
// end of chunks that are running.
template <typename Ready>
void yieldFor(Ready ready) {
  const auto deadline = std::chrono::steady_clock::now() + kYield;
  while (!ready() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
}

struct Job {
  const std::function<void(int64_t, int64_t)>* body;
  int64_t count;
  int64_t chunk;
  int64_t chunks;
  int helperLimit;  // workers that may join besides the caller
  std::shared_ptr<WorkingMemory> memory;
  std::atomic<int64_t> next{0};
  std::atomic<int64_t> done{0};
  std::atomic<int> helpers{0};
  std::mutex mutex;
  std::condition_variable finished;
  std::exception_ptr error;

  bool exhausted() const { return next.load() >= chunks; }
};

void runChunks(Job& job) {
  while (true) {
    const int64_t c = job.next.fetch_add(1);
    if (c >= job.chunks) return;
    const int64_t begin = c * job.chunk;
    const int64_t end = std::min(job.count, begin + job.chunk);
    ++tChunkDepth;
    try {
      (*job.body)(begin, end);
    } catch (...) {
      std::lock_guard<std::mutex> lock(job.mutex);
      if (!job.error) job.error = std::current_exception();
    }
    --tChunkDepth;
    if (job.done.fetch_add(1) + 1 == job.chunks) {
      std::lock_guard<std::mutex> lock(job.mutex);
      job.finished.notify_all();
    }
  }
}

// The process's workers. Never destroyed: a pool may be used until the process ends.
class Workers {
 public:
  static Workers& shared() {
    static Workers* workers = new Workers();
    return *workers;
  }

  int count() const { return static_cast<int>(threads_.size()); }

  void submit(const std::shared_ptr<Job>& job) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(job);
      submissions_.fetch_add(1, std::memory_order_relaxed);
    }
    spinners_.store(job->helperLimit, std::memory_order_relaxed);
    // Spinning workers join without a call; else one sleeping worker is woken, and it wakes the
    // next as it joins (joined), so the caller makes one wake-up call, not one per helper (each
    // a system call that takes tens of microseconds on a virtual machine), and starts sooner.
    if (spinning_.load() < job->helperLimit) wake_.notify_one();
  }

  void withdraw(const std::shared_ptr<Job>& job) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find(queue_.begin(), queue_.end(), job);
    if (it != queue_.end()) queue_.erase(it);
  }

 private:
  Workers() {
    for (int i = 1; i < ThreadPool::processors(); ++i) threads_.emplace_back([this] { loop(); });
    for (std::thread& t : threads_) t.detach();
  }

  // A queued job that still has chunks and room for one more worker, which joins it.
  std::shared_ptr<Job> take() {
    for (auto it = queue_.begin(); it != queue_.end();) {
      if ((*it)->exhausted()) {
        it = queue_.erase(it);
        continue;
      }
      Job& job = **it;
      if (job.helpers.fetch_add(1) < job.helperLimit) return *it;
      job.helpers.fetch_sub(1);
      ++it;
    }
    return nullptr;
  }

  // Passes the wake-up on while the job has chunks and room for more helpers.
  void joined(const Job& job) {
    if (job.helpers.load() < job.helperLimit && !job.exhausted()) wake_.notify_one();
  }

  void loop() {
    while (true) {
      std::shared_ptr<Job> job;
      uint64_t seen = 0;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        job = take();
        seen = submissions_.load(std::memory_order_relaxed);
      }
      if (!job) {
        // Nothing to join: look out for the next submission a while before sleeping, as many
        // workers as the last loop could take. More would spin through every loop of a
        // prediction, taking processors from the threads doing its work.
        if (spinning_.fetch_add(1) < spinners_.load(std::memory_order_relaxed)) {
          spinFor([&] { return submissions_.load(std::memory_order_relaxed) != seen; });
        }
        spinning_.fetch_sub(1);
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return (job = take()) != nullptr; });
      }
      joined(*job);
      WorkingMemory::Scope scope(job->memory);
      runChunks(*job);
    }
  }

  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Job>> queue_;
  std::atomic<uint64_t> submissions_{0};  // jobs ever queued, for idle workers to watch without the lock
  std::atomic<int> spinners_{0};           // idle workers that may spin: the last job's helper limit
  std::atomic<int> spinning_{0};           // idle workers spinning, or deciding whether to
};

}  // namespace

ThreadPool::ThreadPool(int threads) : threads_(std::max(1, threads)) {}

int ThreadPool::processors() {
  static const int count = [] {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) return std::max(1, CPU_COUNT(&allowed));
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  }();
  return count;
}

void ThreadPool::teamRan(int threads) {
  tTeamThreads = threads;
  tTeamSpinsUntil = std::chrono::steady_clock::now() + kTeamSpin;
}

int ThreadPool::spinningTeam() {
  return tTeamThreads > 1 && std::chrono::steady_clock::now() < tTeamSpinsUntil ? tTeamThreads : 0;
}

bool ThreadPool::mayAddThreads() const { return threads_ > 1 && !tAlone && tChunkDepth == 0; }

ThreadPool::Alone::Alone() : previous_(tAlone) { tAlone = true; }

ThreadPool::Alone::~Alone() { tAlone = previous_; }

void ThreadPool::parallelFor(int64_t count, int64_t grain,
                             const std::function<void(int64_t, int64_t)>& body) {
  if (count <= 0) return;
  grain = std::max<int64_t>(1, grain);
  const int64_t maxChunks = std::min<int64_t>((count + grain - 1) / grain, threads_ * 4);
  if (threads_ == 1 || maxChunks <= 1) {
    body(0, count);
    return;
  }
  Workers& workers = Workers::shared();
  auto job = std::make_shared<Job>();
  job->body = &body;
  job->count = count;
  job->chunk = (count + maxChunks - 1) / maxChunks;
  job->chunks = (count + job->chunk - 1) / job->chunk;
  job->helperLimit = tAlone ? 0 : static_cast<int>(std::min<int64_t>({threads_ - 1, job->chunks - 1, workers.count()}));
  job->memory = WorkingMemory::current();
  const int team = spinningTeam();
  if (job->helperLimit > 0 && tChunkDepth == 0 && team > 1 && team <= threads_) {
    // The whole team, not fewer: libgomp ends the threads a smaller team leaves out.
#pragma omp parallel num_threads(team)
    {
      WorkingMemory::Scope scope(job->memory);
      runChunks(*job);
    }
    teamRan(team);
    if (job->error) std::rethrow_exception(job->error);
    return;
  }
  if (job->helperLimit > 0) workers.submit(job);
  runChunks(*job);
  // The chunks left are running, so they end within one chunk's time: the caller waits for them
  // awake, giving its processor up between looks (to the helper it waits for, when the machine
  // has more threads to run than processors). A wake-up after a sleep takes far longer, often
  // milliseconds on a loaded virtual machine, and every loop would pay it.
  spinFor([&] { return job->done.load() == job->chunks; });
  yieldFor([&] { return job->done.load() == job->chunks; });
  {
    std::unique_lock<std::mutex> lock(job->mutex);
    job->finished.wait(lock, [&] { return job->done.load() == job->chunks; });
  }
  workers.withdraw(job);
  if (job->error) std::rethrow_exception(job->error);
}

}  // namespace platform::mil
