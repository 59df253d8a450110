// OpenMpTeam lets one oneDNN primitive use several threads of its own. A convolution of one
// batch entry split into pieces for the shared pool leaves most threads waiting: each piece
// computes less than the time a sleeping worker takes to join, and tiles read their halos again.
// oneDNN's own split over an OpenMP team (one range per thread, one barrier) runs such layers
// three to four times faster at eight threads. The team's threads are the calling thread's own,
// so concurrent callers never share one. They spin a few milliseconds after each primitive,
// which keeps the next one prompt, then sleep (OpenMP's wait policy, fixed when the library
// loads: OMP_WAIT_POLICY=passive makes them sleep at once). Ending them after each prediction
// instead cost 15 to 20 ms at the next one's start. While they spin, the caller's pool loops
// run on them too (ThreadPool::teamRan).
#pragma once

#include <cstdint>

#include "../ThreadPool.h"

namespace platform::mil {

class OpenMpTeam {
 public:
  // The team a primitive made and run on this thread for `pool` may use: the pool's threads, at
  // most one per processor; one inside another loop's chunk or while the caller runs alone
  // (its threads are already at work), where teams are not Allowed, and under ThreadSanitizer,
  // which cannot follow OpenMP's own synchronisation.
  static int sizeFor(const ThreadPool& pool);
  // sizeFor(pool) for a layer of `products` multiply-adds, where they reach `minimum`, or a
  // sixteenth of it while the team's threads still spin from the layer before; else one.
  static int sizeFor(const ThreadPool& pool, int64_t products, int64_t minimum);

  // While it lives with `allowed` false, sizeFor gives one on this thread: a prediction of a
  // program whose teams would not pay (TeamTrial.h), or none at all.
  class Allowed {
   public:
    explicit Allowed(bool allowed);
    ~Allowed();
    Allowed(const Allowed&) = delete;
    Allowed& operator=(const Allowed&) = delete;

   private:
    bool previous_;
  };

  // While it lives, primitives made and run on this thread use a team of `threads`.
  class Scope {
   public:
    explicit Scope(int threads);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    int threads_;
  };
};

}  // namespace platform::mil
