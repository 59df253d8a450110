// ConstantCache shares the constants loads compute from weight files (decompressed weights)
// between the programs of one process: the functions of a multi-function model read the same
// weights, and each would otherwise hold a copy of its own. A key names how a value was made
// (weight file identity and blob offsets, literal bytes, operations and their arguments), so
// only values equal by construction are shared. Entries hold no reference: a constant goes with
// the last program holding it. Thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "Tensor.h"

namespace platform::mil {

class ConstantCache {
 public:
  static ConstantCache& shared();

  // The live constant stored under `key`, or an empty tensor.
  Tensor find(const std::string& key);
  // Stores `value` under `key` unless a live one is there; returns the one to hold. Values that
  // cannot be shared (text, blocked layouts, no owner) come back as they are.
  Tensor insert(const std::string& key, const Tensor& value);
  // Entries whose constant is still held by some program.
  size_t liveCount();

 private:
  struct Entry {
    DataType type;
    Shape shape;
    Shape strides;
    void* data;
    std::weak_ptr<void> owner;
  };
  Tensor live(const Entry& entry) const;
  void dropExpired();

  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  size_t sweepAt_ = 64;
};

}  // namespace platform::mil
