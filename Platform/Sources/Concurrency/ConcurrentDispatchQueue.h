// ConcurrentDispatchQueue guards state that many threads read and few change, as a readers-writer
// lock with a queue's name: sync() blocks may run alongside each other, barrierSync() blocks run
// alone. Both run on the calling thread and return the block's result. Blocks must not call back
// into the same queue.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "Concurrency/DispatchQoS.h"

namespace platform {

class ConcurrentDispatchQueue {
 public:
  explicit ConcurrentDispatchQueue(std::string label, DispatchQoS qos = DispatchQoS::unspecified)
      : label_(std::move(label)), qos_(qos) {}

  const std::string& label() const { return label_; }
  DispatchQoS qos() const { return qos_; }

  // Runs `block` alongside other sync() blocks, never alongside a barrier block.
  template <class Block>
  decltype(auto) sync(Block&& block) const {
    std::shared_lock lock(mutex_);
    return std::forward<Block>(block)();
  }
  // Runs `block` alone on the queue.
  template <class Block>
  decltype(auto) barrierSync(Block&& block) {
    std::unique_lock lock(mutex_);
    return std::forward<Block>(block)();
  }

 private:
  std::string label_;
  DispatchQoS qos_;
  mutable std::shared_mutex mutex_;
};

}  // namespace platform
