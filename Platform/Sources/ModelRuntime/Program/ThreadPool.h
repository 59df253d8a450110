// ThreadPool runs the chunks of a parallel loop on worker threads that every pool of the process
// shares, one per processor besides the caller, so that models loaded side by side and
// predictions running at once never put more threads to work than there are processors. A pool
// is a handle with a limit: a loop of a pool of n threads runs on its caller and at most n - 1
// workers. Any number of threads may call parallelFor at once (concurrent predictions, nested
// loops): the caller works on its own loop's chunks too and never waits for a chunk nobody has
// started, so nesting cannot deadlock. The working memory of the caller (WorkingMemory.h) serves
// the workers' allocations for its loop. Large layers run on OpenMP teams instead
// (Kernels/OpenMpTeam.h), each the caller's own: predictions side by side that each run such
// layers can put more threads to work than there are processors.
#pragma once

#include <cstdint>
#include <functional>

namespace platform::mil {

class ThreadPool {
 public:
  // `threads` counts the caller: 1 runs everything on the calling thread.
  explicit ThreadPool(int threads);
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // The processors the process may run on (its affinity, as `taskset` sets it): the workers and
  // their caller.
  static int processors();

  // While it lives, loops started on the calling thread run on that thread alone, in the same
  // chunks: work already spread over the processors keeps one thread each (and its memory).
  class Alone {
   public:
    Alone();
    ~Alone();
    Alone(const Alone&) = delete;
    Alone& operator=(const Alone&) = delete;

   private:
    bool previous_;
  };

  // Records that the calling thread just ran a primitive on an OpenMP team of `threads`
  // (Kernels/OpenMpTeam.h), whose threads spin a while before they sleep: this thread's loops
  // of the next 8 ms run on that team instead of waking workers, which on a virtual machine took
  // longer than the copies between two such layers.
  static void teamRan(int threads);
  // The size of the calling thread's team while its threads still spin, else 0.
  static int spinningTeam();

  int threads() const { return threads_; }
  // Whether a loop started on the calling thread may run on other threads: not inside a chunk of
  // another loop, nor while the caller runs Alone.
  bool mayAddThreads() const;
  // Calls body(begin, end) over [0, count) in chunks of at least `grain` items.
  void parallelFor(int64_t count, int64_t grain,
                   const std::function<void(int64_t, int64_t)>& body);

 private:
  int threads_;
};

}  // namespace platform::mil
