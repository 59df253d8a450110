// WorkingMemory is the memory a loaded program's predictions compute in: blocks released by one
// prediction (intermediate tensors, scratch, outputs the caller let go of) serve the next
// allocations of the same size class, so steady predictions neither ask the system for memory
// nor fault fresh pages in. Of each class it keeps as many blocks as were ever in use at once, and
// all it keeps stays within twice the most bytes its predictions had in use at once; past that,
// released blocks go back to the system.
//
// A prediction installs its program's working memory on its thread with a Scope; every
// allocateStorage (Tensor.h) of that thread, and of the pool workers running its loops, is then
// served by it. Blocks may be released on any thread, after the program is gone.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace platform::mil {

class WorkingMemory : public std::enable_shared_from_this<WorkingMemory> {
 public:
  // Makes `memory` the calling thread's working memory while it lives (null: none). Nests.
  class Scope {
   public:
    explicit Scope(std::shared_ptr<WorkingMemory> memory);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    std::shared_ptr<WorkingMemory> previous_;
  };

  WorkingMemory() = default;
  ~WorkingMemory();
  WorkingMemory(const WorkingMemory&) = delete;
  WorkingMemory& operator=(const WorkingMemory&) = delete;

  // The calling thread's working memory, or null.
  static std::shared_ptr<WorkingMemory> current();

  // At least `bytes` (a multiple of 64) of 64-byte aligned memory, zeroed on request, returned to
  // this working memory when the handle's last owner lets go. Throws std::bad_alloc.
  std::shared_ptr<void> allocate(std::size_t bytes, bool zeroed);

  // Bytes handed out and not yet released, and bytes kept for reuse.
  std::size_t bytesInUse() const;
  std::size_t bytesKept() const;

 private:
  struct SameSize {
    std::vector<void*> kept;
    std::size_t inUse = 0;
    std::size_t mostInUse = 0;
  };
  void release(void* block, std::size_t bytes);

  mutable std::mutex mutex_;
  std::unordered_map<std::size_t, SameSize> sizes_;
  std::size_t inUse_ = 0;
  std::size_t keptBytes_ = 0;
  std::size_t peak_ = 0;
};

}  // namespace platform::mil
