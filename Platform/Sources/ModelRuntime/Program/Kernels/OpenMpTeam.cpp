#include "OpenMpTeam.h"

#include <omp.h>

#include <algorithm>

#include "OneDnn.h"

namespace platform::mil {

namespace {

thread_local bool tAllowed = false;  // outside predictions (constants folded at load) no team starts

constexpr bool underThreadSanitizer() {
#if defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

}  // namespace

int OpenMpTeam::sizeFor(const ThreadPool& pool) {
  if (underThreadSanitizer() || !tAllowed || !pool.mayAddThreads()) return 1;
  return std::clamp(pool.threads(), 1, ThreadPool::processors());
}

int OpenMpTeam::sizeFor(const ThreadPool& pool, int64_t products, int64_t minimum) {
  const int team = sizeFor(pool);
  if (team == 1 || products >= minimum) return team;
  return products >= minimum / 16 && ThreadPool::spinningTeam() == team ? team : 1;
}

OpenMpTeam::Allowed::Allowed(bool allowed) : previous_(tAllowed) { tAllowed = allowed; }

OpenMpTeam::Allowed::~Allowed() { tAllowed = previous_; }

OpenMpTeam::Scope::Scope(int threads) : threads_(threads) {
  if (threads_ <= 1) return;
  cpuEngine();  // its first call on a thread asks for a team of one, which must come before ours
  omp_set_num_threads(threads_);
}

OpenMpTeam::Scope::~Scope() {
  if (threads_ <= 1) return;
  omp_set_num_threads(1);
  ThreadPool::teamRan(threads_);
}

}  // namespace platform::mil
