// ThreadPool runs the chunks of a parallel loop on a fixed set of worker threads. Any number of
// threads may call parallelFor at once (concurrent predictions, nested loops): the caller works
// on its own loop's chunks too and never waits for a chunk nobody has started, so nesting cannot
// deadlock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::mil {

class ThreadPool {
 public:
  // `threads` counts the caller: 1 runs everything on the calling thread.
  explicit ThreadPool(int threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  int threads() const { return threads_; }
  // Calls body(begin, end) over [0, count) in chunks of at least `grain` items.
  void parallelFor(int64_t count, int64_t grain,
                   const std::function<void(int64_t, int64_t)>& body);

 private:
  struct Job;
  void workerLoop();
  static void runChunks(Job& job);

  int threads_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Job>> queue_;
  bool stopping_ = false;
};

}  // namespace platform::mil
