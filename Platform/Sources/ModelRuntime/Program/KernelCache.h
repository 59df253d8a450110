// KernelCache holds what a kernel prepares once for one operation of a loaded program and reuses
// in every prediction: packed weights, primitive descriptions, per input shape. Each graph
// operation owns one; predictions running at once share it.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "WorkingMemory.h"

namespace platform::mil {

class KernelCache {
 public:
  struct Entry {
    virtual ~Entry() = default;
  };

  // The entry under `key`, made by `make` on first use. Thread-safe: a first use by several
  // predictions at once makes it once. Past kMaxEntries keys (a model fed many shapes) entries
  // are made per call and not kept. `make` may throw; nothing is stored then.
  template <class T>
  std::shared_ptr<const T> get(const std::string& key, const std::function<std::shared_ptr<T>()>& make) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = entries_.find(key);
    if (found != entries_.end()) return std::static_pointer_cast<const T>(found->second);
    // Entries outlive the prediction that makes them, so none of their memory is its.
    const WorkingMemory::Scope outside(nullptr);
    std::shared_ptr<T> made = make();
    if (entries_.size() < kMaxEntries) entries_.emplace(key, made);
    return made;
  }

 private:
  static constexpr std::size_t kMaxEntries = 16;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Entry>> entries_;
};

}  // namespace platform::mil
