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
  for (auto& [bytes, same] : sizes_) {
    for (void* block : same.kept) std::free(block);
  }
}

namespace {

// Large blocks come in classes eight to a doubling (at most 12.5 % more than asked), so tensors
// of nearby sizes share kept blocks.
std::size_t sizeClass(std::size_t bytes) {
  constexpr std::size_t kExact = std::size_t{1} << 16;
  if (bytes <= kExact) return bytes;
  std::size_t top = std::size_t{1} << (63 - __builtin_clzll(bytes));
  const std::size_t step = top / 8;
  return (bytes + step - 1) / step * step;
}

}  // namespace

std::shared_ptr<void> WorkingMemory::allocate(std::size_t asked, bool zeroed) {
  const std::size_t bytes = sizeClass(asked);
  void* block = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    SameSize& same = sizes_[bytes];
    if (!same.kept.empty()) {
      block = same.kept.back();
      same.kept.pop_back();
      keptBytes_ -= bytes;
    }
    same.mostInUse = std::max(same.mostInUse, ++same.inUse);
    inUse_ += bytes;
    peak_ = std::max(peak_, inUse_);
  }
  if (!block) block = std::aligned_alloc(64, bytes);
  if (!block) {
    std::lock_guard<std::mutex> lock(mutex_);
    --sizes_[bytes].inUse;
    inUse_ -= bytes;
    throw std::bad_alloc();
  }
  if (zeroed) std::memset(block, 0, asked);
  std::shared_ptr<WorkingMemory> self = shared_from_this();
  return std::shared_ptr<void>(block, [self, bytes](void* p) { self->release(p, bytes); });
}

void WorkingMemory::release(void* block, std::size_t bytes) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    SameSize& same = sizes_[bytes];
    --same.inUse;
    inUse_ -= bytes;
    const bool wanted = same.kept.size() + same.inUse < same.mostInUse;
    if (wanted && keptBytes_ + bytes <= 2 * peak_) {
      same.kept.push_back(block);
      keptBytes_ += bytes;
      return;
    }
  }
  std::free(block);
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
