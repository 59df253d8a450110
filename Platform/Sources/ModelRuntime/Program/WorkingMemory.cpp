#include "WorkingMemory.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace platform::mil {

namespace {

thread_local std::shared_ptr<WorkingMemory> tCurrent;

constexpr std::size_t kNever = std::numeric_limits<std::size_t>::max();
// Laying out is quadratic in the allocations; predictions past this many stay on the size classes.
constexpr std::size_t kMostLaidOut = 4096;
// How far from its own place in the layout an allocation may find a slot.
constexpr std::size_t kSearch = 64;
// A shape is laid out again at most once (its first prediction may have built kernel caches):
// a new layout replaces the arenas one by one, each faulted in afresh.
constexpr int kMostRelayouts = 1;
// Layouts kept per program; the least recently used goes first.
constexpr std::size_t kMostLayouts = 32;
// Predictions laying shapes out take memory straight from the system (no heap keeps it after
// them) while shapes repeat: the first few, and later ones while few predictions lay out.
constexpr std::size_t kFirstDirectRecordings = 8;
// Blocks this large are mapped pages of their own.
constexpr std::size_t kMappedBytes = std::size_t{1} << 18;

void* mapPages(std::size_t bytes) {
  void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) throw std::bad_alloc();
  return block;
}

// Large blocks come in classes eight to a doubling (at most 12.5 % more than asked), so tensors
// of nearby sizes share kept blocks.
std::size_t sizeClass(std::size_t bytes) {
  constexpr std::size_t kExact = std::size_t{1} << 16;
  if (bytes <= kExact) return bytes;
  std::size_t top = std::size_t{1} << (63 - __builtin_clzll(bytes));
  const std::size_t step = top / 8;
  return (bytes + step - 1) / step * step;
}

using Span = std::pair<std::size_t, std::size_t>;  // offset, end

// The lowest offset at which `bytes` stay clear of every span of `busy` (which it sorts).
std::size_t lowestClearOffset(std::vector<Span>& busy, std::size_t bytes) {
  std::sort(busy.begin(), busy.end());
  std::size_t offset = 0;
  for (const auto& [start, end] : busy) {
    if (offset + bytes <= start) break;
    offset = std::max(offset, end);
  }
  return offset;
}

}  // namespace

struct WorkingMemory::Layout {
  std::vector<std::size_t> sizes;    // bytes asked, in allocation order
  std::vector<std::size_t> offsets;  // kNever: outlived its prediction, not in the arena
  std::size_t bytes = 0;
};

struct WorkingMemory::Arena {
  explicit Arena(std::size_t size) : bytes(size), base(static_cast<char*>(mapPages(size))) {}
  // A block of another working memory's, lent while this arena lives.
  Arena(std::shared_ptr<void> block, std::size_t size) : bytes(size), base(static_cast<char*>(block.get())), lent(std::move(block)) {}
  ~Arena() {
    if (!lent) ::munmap(base, bytes);
  }
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  std::size_t bytes;
  char* base;
  std::shared_ptr<void> lent;
};

struct WorkingMemory::Prediction {
  struct Allocation {
    std::size_t bytes = 0;
    std::size_t allocatedAt = 0;
    std::size_t releasedAt = kNever;
  };
  struct Live {
    std::size_t offset = 0;
    std::size_t bytes = 0;
    std::size_t allocation = 0;
  };

  std::shared_ptr<WorkingMemory> program;
  std::string shapes;
  std::shared_ptr<const Layout> layout;
  std::shared_ptr<Arena> arena;
  bool direct = false;  // unplaced blocks come from the system rather than the size classes
  bool learns = true;   // what it allocates may become the layout of its shapes
  bool part = false;    // computes in a block lent by another prediction (forPart)

  std::mutex mutex;
  std::vector<Allocation> allocations;
  std::size_t clock = 0;
  std::vector<Live> live;        // arena blocks not yet released
  std::vector<bool> used;        // layout slots taken
  std::size_t missedBytes = 0;   // of allocations the layout had no free slot for
  bool finished = false;

  // The lowest offset of a borrowed arena clear of the live blocks, or kNever.
  std::size_t lowestGap(std::size_t bytes) const {
    std::vector<Span> busy;
    for (const Live& b : live) busy.emplace_back(b.offset, b.offset + b.bytes);
    const std::size_t offset = lowestClearOffset(busy, bytes);
    return offset + bytes <= arena->bytes ? offset : kNever;
  }

  // The layout slot for allocation `index` of `bytes`: its own, else a free one of the same size
  // nearby (loops on the pool allocate in any order), never one overlapping a live block.
  std::size_t slotFor(std::size_t index, std::size_t bytes) const {
    const Layout& l = *layout;
    const std::size_t n = l.sizes.size();
    auto fits = [&](std::size_t j) {
      if (j >= n || used[j] || l.sizes[j] != bytes || l.offsets[j] == kNever) return false;
      const std::size_t offset = l.offsets[j];
      return std::none_of(live.begin(), live.end(), [&](const Live& b) {
        return b.offset < offset + bytes && offset < b.offset + b.bytes;
      });
    };
    for (std::size_t distance = 0; distance <= kSearch; ++distance) {
      if (fits(index + distance)) return index + distance;
      if (distance > 0 && distance <= index && fits(index - distance)) return index - distance;
    }
    return kNever;
  }
};

namespace {

// Offsets for the blocks released during their prediction: largest first, each at the lowest
// offset clear of the placed blocks alive at the same time.
template <typename Allocation>
std::vector<std::size_t> placeBlocks(const std::vector<Allocation>& allocations, std::size_t& total) {
  std::vector<std::size_t> offsets(allocations.size(), kNever);
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < allocations.size(); ++i) {
    if (allocations[i].releasedAt != kNever) order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return allocations[a].bytes > allocations[b].bytes; });
  std::vector<std::size_t> placed;
  std::vector<Span> busy;
  total = 0;
  for (std::size_t i : order) {
    const Allocation& a = allocations[i];
    busy.clear();
    for (std::size_t j : placed) {
      const Allocation& b = allocations[j];
      if (a.allocatedAt < b.releasedAt && b.allocatedAt < a.releasedAt) busy.emplace_back(offsets[j], offsets[j] + b.bytes);
    }
    const std::size_t offset = lowestClearOffset(busy, a.bytes);
    offsets[i] = offset;
    total = std::max(total, offset + a.bytes);
    placed.push_back(i);
  }
  return offsets;
}

std::shared_ptr<void> allocateDirectly(std::size_t bytes, bool zeroed) {
  if (bytes >= kMappedBytes) {
    void* block = mapPages(bytes);  // fresh pages read as zeros
    return std::shared_ptr<void>(block, [bytes](void* p) { ::munmap(p, bytes); });
  }
  void* block = std::aligned_alloc(64, bytes);
  if (!block) throw std::bad_alloc();
  if (zeroed) std::memset(block, 0, bytes);
  return std::shared_ptr<void>(block, [](void* p) { std::free(p); });
}

}  // namespace

WorkingMemory::Scope::Scope(std::shared_ptr<WorkingMemory> memory) : previous_(std::move(tCurrent)) {
  tCurrent = std::move(memory);
}

WorkingMemory::Scope::~Scope() { tCurrent = std::move(previous_); }

std::shared_ptr<WorkingMemory> WorkingMemory::current() { return tCurrent; }

WorkingMemory::WorkingMemory() = default;

WorkingMemory::~WorkingMemory() {
  for (auto& [bytes, same] : sizes_) {
    for (void* block : same.kept) std::free(block);
  }
}

std::shared_ptr<WorkingMemory> WorkingMemory::forPrediction(const std::string& shapes) {
  auto memory = std::make_shared<WorkingMemory>();
  memory->prediction_ = std::make_unique<Prediction>();
  Prediction& p = *memory->prediction_;
  p.program = shared_from_this();
  p.shapes = shapes;
  std::shared_ptr<Arena> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++predictions_;
    ShapeLayout& known = layouts_[shapes];
    known.lastUse = predictions_;
    p.layout = known.layout;
    const bool seenBefore = known.sightings++ > 0;
    evictOldestLayout();
    if (p.layout) {
      auto best = idleArenas_.end();
      for (auto it = idleArenas_.begin(); it != idleArenas_.end(); ++it) {
        if ((*it)->bytes >= p.layout->bytes && (best == idleArenas_.end() || (*it)->bytes < (*best)->bytes)) best = it;
      }
      if (best == idleArenas_.end() && !idleArenas_.empty()) {
        // None is large enough: the smallest makes room for a new one, so arenas stay as many
        // as predictions ran at once.
        best = std::min_element(idleArenas_.begin(), idleArenas_.end(),
                                [](const auto& a, const auto& b) { return a->bytes < b->bytes; });
        dropped = std::move(*best);
        idleArenas_.erase(best);
      } else if (best != idleArenas_.end()) {
        p.arena = std::move(*best);
        idleArenas_.erase(best);
      }
    } else {
      ++recordings_;
      p.direct = recordings_ <= kFirstDirectRecordings || recordings_ * 4 < predictions_;
      // Where shapes keep changing, only those seen before are worth laying out.
      p.learns = recordings_ <= kFirstDirectRecordings || seenBefore;
      if (p.direct && !idleArenas_.empty()) {
        // Rather than more of the system, the largest idle arena serves it, first fit.
        auto largest = std::max_element(idleArenas_.begin(), idleArenas_.end(),
                                        [](const auto& a, const auto& b) { return a->bytes < b->bytes; });
        p.arena = std::move(*largest);
        idleArenas_.erase(largest);
      }
    }
  }
  dropped.reset();
  if (p.layout && !p.arena && p.layout->bytes > 0) {
    try {
      p.arena = std::make_shared<Arena>(p.layout->bytes);
    } catch (const std::bad_alloc&) {
      // The size classes serve it, block by block.
    }
  }
  if (p.arena && p.layout) p.used.assign(p.layout->sizes.size(), false);
  return memory;
}

std::shared_ptr<WorkingMemory> WorkingMemory::forPart(std::size_t bytes) {
  std::shared_ptr<void> block = allocate(bytes, false);
  auto memory = std::make_shared<WorkingMemory>();
  memory->prediction_ = std::make_unique<Prediction>();
  Prediction& p = *memory->prediction_;
  p.program = prediction_ ? prediction_->program : shared_from_this();
  p.part = true;
  p.learns = false;
  p.arena = std::make_shared<Arena>(std::move(block), bytes);
  return memory;
}

void WorkingMemory::finishPrediction() { endPrediction(true); }

void WorkingMemory::abandonPrediction() noexcept {
  try {
    endPrediction(false);
  } catch (...) {
    // Only the layout is lost; every block still goes back when released.
  }
}

void WorkingMemory::endPrediction(bool learn) {
  if (!prediction_) return;
  Prediction& p = *prediction_;
  std::shared_ptr<Layout> layout;
  std::shared_ptr<Arena> arena;
  bool replaces = false;
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    if (p.finished) return;
    p.finished = true;
    // Small scratch of parallel loops comes in any order: only a layout that missed much is redone.
    const bool differed = !p.layout || p.missedBytes > p.layout->bytes / 8;
    if (learn && p.learns && differed && p.allocations.size() <= kMostLaidOut) {
      layout = std::make_shared<Layout>();
      layout->offsets = placeBlocks(p.allocations, layout->bytes);
      for (const Prediction::Allocation& a : p.allocations) layout->sizes.push_back(a.bytes);
      replaces = p.layout != nullptr;
    }
    // An arena still holding a block stays with that block and goes when it does.
    if (p.live.empty()) arena = std::move(p.arena);
    p.arena.reset();
    p.allocations = {};
  }
  if (p.part) return;  // its block goes back to the prediction that lent it, not to the idle arenas
  p.program->predictionFinished(p.shapes, std::move(layout), replaces, std::move(arena));
}

void WorkingMemory::predictionFinished(const std::string& shapes, std::shared_ptr<const Layout> layout,
                                       bool replaces, std::shared_ptr<Arena> arena) {
  std::vector<void*> freed;
  std::shared_ptr<const Layout> evicted;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (layout) {
      ShapeLayout& known = layouts_[shapes];
      known.lastUse = predictions_;
      if (!known.layout) {
        known.layout = std::move(layout);
      } else if (replaces && known.relayouts < kMostRelayouts) {
        known.layout = std::move(layout);
        ++known.relayouts;
      }
      evicted = evictOldestLayout();
    }
    auto known = layouts_.find(shapes);
    latestPredictionBytes_ = known != layouts_.end() && known->second.layout ? known->second.layout->bytes : 0;
    if (arena) idleArenas_.push_back(std::move(arena));
    const std::size_t cap = 2 * std::max(recentPeak_, inUse_);
    for (auto it = sizes_.begin(); keptBytes_ > cap && it != sizes_.end(); ++it) {
      SameSize& same = it->second;
      while (keptBytes_ > cap && !same.kept.empty()) {
        freed.push_back(same.kept.back());
        same.kept.pop_back();
        keptBytes_ -= it->first;
      }
    }
    recentPeak_ = inUse_;
  }
  for (void* block : freed) std::free(block);
}

std::shared_ptr<const WorkingMemory::Layout> WorkingMemory::evictOldestLayout() {
  if (layouts_.size() <= kMostLayouts) return nullptr;
  auto oldest = std::min_element(layouts_.begin(), layouts_.end(),
                                 [](const auto& a, const auto& b) { return a.second.lastUse < b.second.lastUse; });
  std::shared_ptr<const Layout> evicted = std::move(oldest->second.layout);
  layouts_.erase(oldest);
  return evicted;
}

std::shared_ptr<void> WorkingMemory::allocate(std::size_t bytes, bool zeroed) {
  return prediction_ ? allocateForPrediction(bytes, zeroed) : allocateFromClasses(bytes, zeroed);
}

std::shared_ptr<void> WorkingMemory::allocateForPrediction(std::size_t bytes, bool zeroed) {
  Prediction& p = *prediction_;
  std::size_t index = 0;
  std::shared_ptr<Arena> arena;
  std::size_t offset = 0;
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    if (p.finished) return p.program->allocateFromClasses(bytes, zeroed);
    index = p.allocations.size();
    p.allocations.push_back({bytes, p.clock++, kNever});
    if (p.arena && !p.layout) {
      offset = p.lowestGap(bytes);
      if (offset != kNever) {
        p.live.push_back({offset, bytes, index});
        arena = p.arena;
      }
    } else if (p.arena) {
      // A block that outlived the layout's prediction (a result) stays out of the arena even when
      // a slot of its size is free: held past the prediction, it would keep the arena from the next.
      const bool outlived = index < p.layout->sizes.size() && p.layout->sizes[index] == bytes &&
                            p.layout->offsets[index] == kNever;
      const std::size_t slot = outlived ? kNever : p.slotFor(index, bytes);
      if (slot != kNever) {
        offset = p.layout->offsets[slot];
        p.used[slot] = true;
        p.live.push_back({offset, bytes, index});
        arena = p.arena;
      } else if (!outlived) {
        p.missedBytes += bytes;
      }
    }
  }
  std::shared_ptr<WorkingMemory> self = shared_from_this();
  if (arena) {
    char* block = arena->base + offset;
    if (zeroed) std::memset(block, 0, bytes);
    return std::shared_ptr<void>(block, [self, arena, index](void*) { self->releaseArenaBlock(index); });
  }
  std::shared_ptr<void> held = p.direct ? allocateDirectly(bytes, zeroed) : p.program->allocateFromClasses(bytes, zeroed);
  void* block = held.get();
  return std::shared_ptr<void>(block, [self, held, index](void*) { self->noteRelease(index); });
}

void WorkingMemory::noteRelease(std::size_t allocation) {
  Prediction& p = *prediction_;
  std::lock_guard<std::mutex> lock(p.mutex);
  if (!p.finished) p.allocations[allocation].releasedAt = p.clock++;
}

void WorkingMemory::releaseArenaBlock(std::size_t allocation) {
  Prediction& p = *prediction_;
  std::lock_guard<std::mutex> lock(p.mutex);
  auto it = std::find_if(p.live.begin(), p.live.end(),
                         [&](const Prediction::Live& l) { return l.allocation == allocation; });
  if (it != p.live.end()) p.live.erase(it);
  if (!p.finished) p.allocations[allocation].releasedAt = p.clock++;
}

std::shared_ptr<void> WorkingMemory::allocateFromClasses(std::size_t asked, bool zeroed) {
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
    recentPeak_ = std::max(recentPeak_, inUse_);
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
    if (wanted && keptBytes_ + bytes <= 2 * recentPeak_) {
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

std::size_t WorkingMemory::latestPredictionBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return latestPredictionBytes_;
}

std::size_t WorkingMemory::arenaBytesKept() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t total = 0;
  for (const auto& arena : idleArenas_) total += arena->bytes;
  return total;
}

}  // namespace platform::mil
