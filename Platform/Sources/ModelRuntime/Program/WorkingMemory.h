// WorkingMemory is the memory a loaded program's predictions compute in.
//
// Each prediction gets a working memory of its own from its program's (forPrediction), keyed by
// its input shapes. Once a prediction of those shapes has run, its allocations are known: their
// sizes in order and when each was released. From them the program lays out one flat block (an
// arena) whose offsets let blocks never alive at once share memory, so a prediction holds only
// its peak. Later predictions of the same shapes run in an arena of that layout, reused from
// prediction to prediction (one per prediction running at once), and neither ask the system for
// memory nor fault fresh pages in. An allocation takes its own slot or a free one of its size
// nearby, and never one overlapping a live block; one without a slot (another order or size)
// comes from the size classes. What outlived the prediction laid out (results, kernel caches)
// never comes from an arena.
//
// Predictions of shapes not laid out yet take big blocks straight from the system (or an idle
// arena) and give them back, so that they too hold only what they use, while shapes repeat.
// Where most predictions bring new shapes, the size classes serve them and only shapes seen
// before are laid out: of each class as many blocks as were ever in use at once are kept, all
// within twice the most bytes in use since a prediction last ended.
//
// A prediction installs its working memory on its thread with a Scope; every allocateStorage
// (Tensor.h) of that thread, and of the pool workers running its loops, is then served by it.
// Blocks may be released on any thread, after the prediction or the program is gone.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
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

  WorkingMemory();
  ~WorkingMemory();
  WorkingMemory(const WorkingMemory&) = delete;
  WorkingMemory& operator=(const WorkingMemory&) = delete;

  // The calling thread's working memory, or null.
  static std::shared_ptr<WorkingMemory> current();

  // The working memory of one prediction whose input shapes `shapes` names, served by this one.
  // Call finishPrediction on it while the prediction's results are still held.
  std::shared_ptr<WorkingMemory> forPrediction(const std::string& shapes);
  // The working memory of a part of this prediction that runs beside its other parts (a
  // thread's entries of a batch's front end): a block of `bytes` taken from this prediction, in
  // which the part computes, first fit. The parts allocate in whatever order their threads run,
  // which no layout of the whole would follow; their blocks, all of one size, keep a place in it.
  // What does not fit comes from the size classes. Finish it as a prediction; it learns no layout.
  std::shared_ptr<WorkingMemory> forPart(std::size_t bytes);
  // Ends a prediction's working memory: what it allocated becomes the layout of its shapes when
  // they had none or it differed from theirs. Later allocations come from the size classes.
  void finishPrediction();
  // Ends a failed prediction's working memory without learning from it. Does not throw.
  void abandonPrediction() noexcept;

  // At least `bytes` (a multiple of 64) of 64-byte aligned memory, zeroed on request, returned to
  // this working memory when the handle's last owner lets go. Throws std::bad_alloc.
  std::shared_ptr<void> allocate(std::size_t bytes, bool zeroed);

  // Bytes handed out by the size classes and not yet released, bytes they keep for reuse, and
  // bytes of idle arenas.
  std::size_t bytesInUse() const;
  std::size_t bytesKept() const;
  std::size_t arenaBytesKept() const;
  // The layout's bytes of the latest prediction to finish, as one more prediction of its shapes
  // would hold; 0 before the first or when its shapes have no layout.
  std::size_t latestPredictionBytes() const;

 private:
  struct SameSize {
    std::vector<void*> kept;
    std::size_t inUse = 0;
    std::size_t mostInUse = 0;
  };
  struct Layout;
  struct Arena;
  struct Prediction;
  struct ShapeLayout {
    std::shared_ptr<const Layout> layout;
    int relayouts = 0;
    std::size_t lastUse = 0;
    std::size_t sightings = 0;
  };

  std::shared_ptr<void> allocateFromClasses(std::size_t bytes, bool zeroed);
  std::shared_ptr<void> allocateForPrediction(std::size_t bytes, bool zeroed);
  void release(void* block, std::size_t bytes);
  void noteRelease(std::size_t allocation);
  void releaseArenaBlock(std::size_t allocation);
  void endPrediction(bool learn);
  // Drops the least recently used layout past the most kept; call with mutex_ held.
  std::shared_ptr<const Layout> evictOldestLayout();
  void predictionFinished(const std::string& shapes, std::shared_ptr<const Layout> layout, bool replaces,
                          std::shared_ptr<Arena> arena);

  // Size classes (a program's working memory).
  mutable std::mutex mutex_;
  std::unordered_map<std::size_t, SameSize> sizes_;
  std::size_t inUse_ = 0;
  std::size_t keptBytes_ = 0;
  std::size_t recentPeak_ = 0;
  std::size_t predictions_ = 0;
  std::size_t recordings_ = 0;  // predictions of shapes without a layout
  std::map<std::string, ShapeLayout> layouts_;
  std::vector<std::shared_ptr<Arena>> idleArenas_;
  std::size_t latestPredictionBytes_ = 0;

  // Set on a prediction's working memory.
  std::unique_ptr<Prediction> prediction_;
};

}  // namespace platform::mil
