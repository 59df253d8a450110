/*
 * Finds computed constants by key without keeping them alive. An entry holds a tensor's layout and
 * data address beside a weak reference to its storage. Lookups and inserts take the mutex, and the
 * private helpers they call rely on it being held.
 */
#include "ConstantCache.h"

namespace platform::mil {

ConstantCache& ConstantCache::shared() {
  static ConstantCache cache;
  return cache;
}

Tensor ConstantCache::live(const Entry& entry) const {
  // Locking first pins the storage, so the data address is valid for the view, which takes over
  // the reference.
  std::shared_ptr<void> owner = entry.owner.lock();
  if (!owner) return Tensor();
  return Tensor::view(entry.type, entry.shape, entry.strides, entry.data, std::move(owner));
}

Tensor ConstantCache::find(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(key);
  return it == entries_.end() ? Tensor() : live(it->second);
}

Tensor ConstantCache::insert(const std::string& key, const Tensor& value) {
  if (value.storage() == StorageKind::text || value.isChannelBlocked() || !value.owner() || value.empty()) return value;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    // A concurrent load of another function may have stored it first: hold that one.
    Tensor existing = live(it->second);
    if (!existing.empty()) return existing;
    // emplace leaves an existing key alone, so the expired entry must go first.
    entries_.erase(it);
  }
  entries_.emplace(key, Entry{value.dataType(), value.shape(), value.strides(), const_cast<void*>(value.raw()), value.owner()});
  if (entries_.size() >= sweepAt_) dropExpired();
  return value;
}

size_t ConstantCache::liveCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const auto& [key, entry] : entries_) n += !entry.owner.expired();
  return n;
}

void ConstantCache::dropExpired() {
  for (auto it = entries_.begin(); it != entries_.end();) {
    it = it->second.owner.expired() ? entries_.erase(it) : std::next(it);
  }
  // With 50 entries left the next sweep waits for 100; with 10, for 64.
  sweepAt_ = std::max<size_t>(64, entries_.size() * 2);
}

}  // namespace platform::mil
