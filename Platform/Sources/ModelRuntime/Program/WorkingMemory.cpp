#include "WorkingMemory.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace platform::mil {

namespace {

thread_local std::shared_ptr<WorkingMemory> tCurrent;

}  // namespace

WorkingMemory::Scope::Scope(std::shared_ptr<WorkingMemory> memory) : previous_(std::move(tCurrent)) {
  tCurrent = std::move(memory);
}

WorkingMemory::Scope::~Scope() { tCurrent = std::move(previous_); }

std::shared_ptr<WorkingMemory> WorkingMemory::current() { return tCurrent; }

WorkingMemory::~WorkingMemory() {
  for (auto& [block, bytes] : keptOrder_) std::free(block);
}

std::shared_ptr<void> WorkingMemory::allocate(std::size_t bytes, bool zeroed) {
  void* block = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = kept_.find(bytes);
    if (found != kept_.end() && !found->second.empty()) {
      block = found->second.back();
      found->second.pop_back();
      keptBytes_ -= bytes;
      auto it = std::find(keptOrder_.begin(), keptOrder_.end(), std::make_pair(block, bytes));
      keptOrder_.erase(it);
    } else {
      evictFor(bytes);
    }
    inUse_ += bytes;
    peak_ = std::max(peak_, inUse_);
  }
  if (!block) block = std::aligned_alloc(64, bytes);
  if (!block) {
    std::lock_guard<std::mutex> lock(mutex_);
    inUse_ -= bytes;
    throw std::bad_alloc();
  }
  if (zeroed) std::memset(block, 0, bytes);
  std::shared_ptr<WorkingMemory> self = shared_from_this();
  return std::shared_ptr<void>(block, [self, bytes](void* p) { self->release(p, bytes); });
}

// Called with the lock held, before `bytes` more go into use.
void WorkingMemory::evictFor(std::size_t bytes) {
  while (!keptOrder_.empty() && inUse_ + keptBytes_ + bytes > peak_) {
    auto [block, size] = keptOrder_.front();
    keptOrder_.pop_front();
    std::vector<void*>& same = kept_[size];
    same.erase(std::find(same.begin(), same.end(), block));
    keptBytes_ -= size;
    std::free(block);
  }
}

void WorkingMemory::release(void* block, std::size_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  inUse_ -= bytes;
  kept_[bytes].push_back(block);
  keptOrder_.emplace_back(block, bytes);
  keptBytes_ += bytes;
}

std::size_t WorkingMemory::bytesInUse() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return inUse_;
}

std::size_t WorkingMemory::bytesKept() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return keptBytes_;
}

}  // namespace platform::mil
