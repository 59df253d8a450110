// Diarizer is the common interface of the streaming end-to-end diarizers. A caller feeds audio
// in pieces and processes it as it arrives, or diarizes a whole buffer or file at once, and reads
// the results from the diarizer's DiarizerTimeline; it can also enroll a known speaker by name.
// Conformers are shared objects (std::shared_ptr) and implement every operation; there is no
// shared implementation.
//
// Life cycle: load a model (the conformer's own initialiser), then addAudio/process repeatedly
// and finalizeSession() at the end of a stream, or processComplete once; reset() between
// streams; cleanup() releases the model.
//
// Threading: conformers guard their own state and the timeline guards itself. A caller driving
// one diarizer from several threads gets the serialisation the conformer provides; no ordering
// between concurrent calls is promised.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "Diarizer/DiarizerTimeline/DiarizerSpeaker.h"
#include "Diarizer/DiarizerTimeline/DiarizerTimeline.h"
#include "Diarizer/DiarizerTimeline/DiarizerTimelineUpdate.h"
#include "Foundation/URL.h"

namespace sonarelle {

class Diarizer {
 public:
  // Called after each processed chunk with the audio processed so far, the total amount to
  // process and the number of chunks processed so far.
  using ProgressCallback =
      std::function<void(std::int64_t processed, std::int64_t total, std::int64_t chunks)>;

  virtual ~Diarizer() = default;

  // isAvailable: a model is loaded and the diarizer can process; false after cleanup().
  virtual bool isAvailable() const = 0;
  // numFramesProcessed: model frames processed in the current stream; reset() makes it 0.
  virtual std::int64_t numFramesProcessed() const = 0;
  // The model's input rate (Hz), output frames per second and slot count; nullopt while the
  // diarizer cannot tell (no model loaded).
  virtual std::optional<std::int64_t> targetSampleRate() const = 0;
  virtual std::optional<double> modelFrameHz() const = 0;
  virtual std::optional<std::int64_t> numSpeakers() const = 0;
  // timeline: the same object across calls; results accumulate in it.
  virtual std::shared_ptr<DiarizerTimeline> timeline() const = 0;

  // addAudio appends mono samples without running the model. A present sourceSampleRate other
  // than targetSampleRate converts them first; nullopt means they are at the target rate. Empty
  // input changes nothing. Throws the conformer's error (for example without a model).
  virtual void addAudio(std::span<const float> samples,
                        std::optional<double> sourceSampleRate) = 0;
  // process runs the model over the buffered input as far as complete chunks allow, adds the
  // predictions to the timeline and returns that update; nullopt when no new frames resulted.
  virtual std::optional<DiarizerTimelineUpdate> process() = 0;
  // process(samples) is addAudio followed by process().
  virtual std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                        std::optional<double> sourceSampleRate) = 0;
  // processComplete diarizes a whole buffer from scratch: reset the stream and the timeline
  // (enrolled speakers stay when keepingEnrolledSpeakers is true, go when false, and nullopt
  // lets the conformer decide), add the audio, process it chunk by chunk calling
  // progressCallback after each, finalize the timeline when finalizeOnCompletion, return it.
  virtual std::shared_ptr<DiarizerTimeline> processComplete(
      std::span<const float> samples, std::optional<double> sourceSampleRate,
      std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion,
      ProgressCallback progressCallback) = 0;
  // The same for the audio of a file, read and converted to the target rate.
  virtual std::shared_ptr<DiarizerTimeline> processComplete(
      const platform::URL& audioFileURL, std::optional<bool> keepingEnrolledSpeakers,
      bool finalizeOnCompletion, ProgressCallback progressCallback) = 0;
  // reset clears the streaming state and resets the timeline without its speakers.
  virtual void reset() = 0;
  // cleanup releases the model and the streaming buffers; isAvailable is false afterwards.
  virtual void cleanup() = 0;
  // enrollSpeaker runs audio of one known speaker through the model and names the slot it
  // activates (upsertSpeaker(named:)). A slot with a named speaker is taken over only with
  // overwritingAssignedSpeakerName, else the enrollment fails. On success the timeline keeps its
  // speakers and holds no predictions and no segments, and the named speaker is returned; when
  // no slot qualifies the result is nullptr and the speakers present before remain.
  virtual std::shared_ptr<DiarizerSpeaker> enrollSpeaker(
      std::span<const float> withAudio, std::optional<double> sourceSampleRate,
      std::optional<std::string> named, bool overwritingAssignedSpeakerName) = 0;
  // finalizeSession ends a stream: it processes what is still buffered, completing the model's
  // context, adds the last predictions, finalizes the timeline and returns that last update;
  // nullopt when nothing was added or the stream was already finalized.
  virtual std::optional<DiarizerTimelineUpdate> finalizeSession() = 0;
};

}  // namespace sonarelle
