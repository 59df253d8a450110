// ConverterInputState is the input side of one streaming conversion: whether the input has ended
// and the first error met while producing it. The platform converter calls its input block on
// the converting thread; the lock keeps that an implementation detail of the converter.
#pragma once

#include <exception>
#include <mutex>

namespace sonarelle {

class ConverterInputState {
 public:
  bool finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
  }
  void finish() {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  // Keeps the first error and ends the input.
  void fail(std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    if (!error_) error_ = error;
    finished_ = true;
  }
  std::exception_ptr error() const {
    std::lock_guard lock(mutex_);
    return error_;
  }

 private:
  mutable std::mutex mutex_;
  bool finished_ = false;
  std::exception_ptr error_;
};

}  // namespace sonarelle
