// CoreAIStorage is a reference cell: one mutable `wrappedValue` of type T, made with its initial
// value and freed with its last owner. Copies share the cell. An object keeps every field of a
// Core AI type in one, so that none of its own stored fields has such a type and the framework
// stays an optional, weakly needed dependency of the object's layout.
#pragma once

#include <memory>
#include <utility>

namespace sonarelle {

template <class T>
class CoreAIStorage {
 public:
  explicit CoreAIStorage(T initial) : cell_(std::make_shared<T>(std::move(initial))) {}

  T& wrappedValue() { return *cell_; }
  const T& wrappedValue() const { return *cell_; }

 private:
  std::shared_ptr<T> cell_;
};

}  // namespace sonarelle
