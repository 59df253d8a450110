/*
 * Keeps the name, slot index and segments of one speaker, with the segments split into a finalized
 * and a tentative list. Methods that touch these fields take lock_ once and then work on them
 * directly or through durationOf, framesOf and popBack, which take no lock themselves. The lock is
 * not recursive, so a locked method must not call another public method that locks. Tentative
 * segments leave their list by being popped, cleared, replaced or moved over by finalize().
 */
#include "Diarizer/DiarizerTimeline/DiarizerSpeaker.h"

#include <mutex>
#include <utility>

namespace sonarelle {

namespace {

using Guard = std::lock_guard<DiarizerLock>;

// The returned copy is complete before the guard releases the lock, so the caller owns a value
// that later changes do not touch.
template <typename T>
T copyUnder(DiarizerLock& lock, const T& field) {
  Guard guard(lock);
  return field;
}

template <typename T>
void replaceUnder(DiarizerLock& lock, T& field, T value) {
  Guard guard(lock);
  field = std::move(value);
}

// The change runs on the field itself, under the lock, so concurrent changes never overwrite
// one another.
template <typename T>
void modifyUnder(DiarizerLock& lock, T& field, const std::function<void(T&)>& change) {
  Guard guard(lock);
  // If change throws, the guard still releases the lock, but whatever it had already altered stays
  // altered.
  change(field);
}

}  // namespace

DiarizerSpeaker::DiarizerSpeaker(platform::UUID id, std::int64_t index,
                                 std::optional<std::string> name)
    : id_(id), name_(std::move(name)), index_(index) {}

// Restores the contents under a new random id, unlike rollback, which leaves the id of the
// existing object alone.
DiarizerSpeaker::DiarizerSpeaker(const Snapshot& snapshot)
    : id_(platform::UUID::random()),
      name_(snapshot.name),
      index_(snapshot.index),
      finalizedSegments_(snapshot.finalizedSegments),
      tentativeSegments_(snapshot.tentativeSegments) {}

std::optional<std::string> DiarizerSpeaker::name() const { return copyUnder(lock_, name_); }

void DiarizerSpeaker::setName(std::optional<std::string> name) {
  replaceUnder(lock_, name_, std::move(name));
}

void DiarizerSpeaker::modifyName(const std::function<void(std::optional<std::string>&)>& change) {
  modifyUnder(lock_, name_, change);
}

std::int64_t DiarizerSpeaker::index() const { return copyUnder(lock_, index_); }

void DiarizerSpeaker::setIndex(std::int64_t index) { replaceUnder(lock_, index_, index); }

void DiarizerSpeaker::modifyIndex(const std::function<void(std::int64_t&)>& change) {
  modifyUnder(lock_, index_, change);
}

DiarizerSpeaker::Segments DiarizerSpeaker::finalizedSegments() const {
  return copyUnder(lock_, finalizedSegments_);
}

void DiarizerSpeaker::setFinalizedSegments(Segments segments) {
  replaceUnder(lock_, finalizedSegments_, std::move(segments));
}

void DiarizerSpeaker::modifyFinalizedSegments(const std::function<void(Segments&)>& change) {
  modifyUnder(lock_, finalizedSegments_, change);
}

DiarizerSpeaker::Segments DiarizerSpeaker::tentativeSegments() const {
  return copyUnder(lock_, tentativeSegments_);
}

void DiarizerSpeaker::setTentativeSegments(Segments segments) {
  replaceUnder(lock_, tentativeSegments_, std::move(segments));
}

void DiarizerSpeaker::modifyTentativeSegments(const std::function<void(Segments&)>& change) {
  modifyUnder(lock_, tentativeSegments_, change);
}

std::string DiarizerSpeaker::description() const {
  Guard guard(lock_);
  // An engaged but empty name is still returned as it is; only an absent one falls back to the
  // slot label.
  if (name_) return *name_;
  return "Speaker " + std::to_string(index_);
}

bool DiarizerSpeaker::hasSegments() const {
  Guard guard(lock_);
  return !finalizedSegments_.empty() || !tentativeSegments_.empty();
}

std::int64_t DiarizerSpeaker::segmentCount() const {
  Guard guard(lock_);
  return static_cast<std::int64_t>(finalizedSegments_.size() + tentativeSegments_.size());
}

std::int64_t DiarizerSpeaker::finalizedSegmentCount() const {
  Guard guard(lock_);
  return static_cast<std::int64_t>(finalizedSegments_.size());
}

std::int64_t DiarizerSpeaker::tentativeSegmentCount() const {
  Guard guard(lock_);
  return static_cast<std::int64_t>(tentativeSegments_.size());
}

// Last means last in list order, with tentative segments taken as following the finalized ones.
// Nothing here sorts the lists, so callers have to append in time order.
std::optional<DiarizerSegment> DiarizerSpeaker::lastSegment() const {
  Guard guard(lock_);
  if (!tentativeSegments_.empty()) return tentativeSegments_.back();
  if (!finalizedSegments_.empty()) return finalizedSegments_.back();
  return std::nullopt;
}

float DiarizerSpeaker::speechDuration() const {
  Guard guard(lock_);
  // Both lists are summed under one lock, so a concurrent finalize() cannot make a segment count
  // twice or drop out. Adding the two public totals instead would allow that.
  return durationOf(finalizedSegments_) + durationOf(tentativeSegments_);
}

float DiarizerSpeaker::finalizedSpeechDuration() const {
  Guard guard(lock_);
  return durationOf(finalizedSegments_);
}

float DiarizerSpeaker::tentativeSpeechDuration() const {
  Guard guard(lock_);
  return durationOf(tentativeSegments_);
}

std::int64_t DiarizerSpeaker::numSpeechFrames() const {
  Guard guard(lock_);
  // Lengths are simply added, so frames shared by overlapping segments are counted more than once.
  return framesOf(finalizedSegments_) + framesOf(tentativeSegments_);
}

std::int64_t DiarizerSpeaker::numFinalizedSpeechFrames() const {
  Guard guard(lock_);
  return framesOf(finalizedSegments_);
}

std::int64_t DiarizerSpeaker::numTentativeSpeechFrames() const {
  Guard guard(lock_);
  return framesOf(tentativeSegments_);
}

void DiarizerSpeaker::rename(std::optional<std::string> name) {
  replaceUnder(lock_, name_, std::move(name));
}

void DiarizerSpeaker::reassign(std::int64_t toSlot) { replaceUnder(lock_, index_, toSlot); }

// Appends the tentative segments in their existing order and leaves their isFinalized flags
// unchanged. Because the tentative list is emptied under the same lock, a repeated call adds
// nothing.
void DiarizerSpeaker::finalize() {
  Guard guard(lock_);
  finalizedSegments_.insert(finalizedSegments_.end(), tentativeSegments_.begin(),
                            tentativeSegments_.end());
  tentativeSegments_.clear();
}

// Drops the segments only; name, index and id survive.
void DiarizerSpeaker::reset() {
  Guard guard(lock_);
  finalizedSegments_.clear();
  tentativeSegments_.clear();
}

// Overwrites the index and both lists with the snapshot's, discarding segments added since.
// keepingName lets a name given after the snapshot survive.
void DiarizerSpeaker::rollback(const Snapshot& snapshot, bool keepingName) {
  Guard guard(lock_);
  if (!keepingName) name_ = snapshot.name;
  index_ = snapshot.index;
  finalizedSegments_ = snapshot.finalizedSegments;
  tentativeSegments_ = snapshot.tentativeSegments;
}

DiarizerSpeaker::Snapshot DiarizerSpeaker::takeSnapshot() const {
  Guard guard(lock_);
  // Copies the four fields under a single lock, so they describe the same moment; separate getter
  // calls could mix two states.
  return Snapshot{name_, index_, finalizedSegments_, tentativeSegments_};
}

void DiarizerSpeaker::clearTentative(bool keepingCapacity) {
  Guard guard(lock_);
  if (keepingCapacity) {
    tentativeSegments_.clear();
  } else {
    // clear() retains the buffer for refilling, whereas swapping with an empty temporary hands the
    // buffer over to be freed.
    Segments().swap(tentativeSegments_);
  }
}

// The segment's isFinalized flag is not consulted here or in appendFinalized; only append picks
// the list by it.
void DiarizerSpeaker::appendTentative(const DiarizerSegment& segment) {
  Guard guard(lock_);
  tentativeSegments_.push_back(segment);
}

void DiarizerSpeaker::appendFinalized(const DiarizerSegment& segment) {
  Guard guard(lock_);
  finalizedSegments_.push_back(segment);
}

void DiarizerSpeaker::append(const DiarizerSegment& segment) {
  Guard guard(lock_);
  (segment.isFinalized ? finalizedSegments_ : tentativeSegments_).push_back(segment);
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLastTentative() {
  Guard guard(lock_);
  return popBack(tentativeSegments_);
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLastFinalized() {
  Guard guard(lock_);
  return popBack(finalizedSegments_);
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLast(bool fromFinalized) {
  Guard guard(lock_);
  return popBack(fromFinalized ? finalizedSegments_ : tentativeSegments_);
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLast() {
  Guard guard(lock_);
  // Falls back to the finalized list once no tentative segment is left, the same choice that
  // lastSegment makes.
  return popBack(tentativeSegments_.empty() ? finalizedSegments_ : tentativeSegments_);
}

// Testing and removing happen under one lock, so the segment removed is the one the predicate saw.
// The predicate must not call back into this speaker, as that would take the lock again and stop
// the process.
std::optional<DiarizerSegment> DiarizerSpeaker::popLastIf(
    const std::function<bool(const DiarizerSegment&)>& predicate) {
  Guard guard(lock_);
  Segments& list = tentativeSegments_.empty() ? finalizedSegments_ : tentativeSegments_;
  // The emptiness test comes first because back() on an empty list is undefined; the predicate is
  // not run in that case.
  if (list.empty() || !predicate(list.back())) return std::nullopt;
  return popBack(list);
}

float DiarizerSpeaker::durationOf(const Segments& segments) {
  float total = 0;
  for (const DiarizerSegment& segment : segments) total += segment.duration();
  return total;
}

std::int64_t DiarizerSpeaker::framesOf(const Segments& segments) {
  std::int64_t total = 0;
  for (const DiarizerSegment& segment : segments) total += segment.length();
  return total;
}

// The caller must already hold the lock. The segment is copied out first because pop_back destroys
// it.
std::optional<DiarizerSegment> DiarizerSpeaker::popBack(Segments& segments) {
  if (segments.empty()) return std::nullopt;
  DiarizerSegment last = segments.back();
  segments.pop_back();
  return last;
}

}  // namespace sonarelle
