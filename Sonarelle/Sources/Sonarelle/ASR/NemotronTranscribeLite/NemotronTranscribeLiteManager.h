// NemotronTranscribeLiteManager turns a whole 16 kHz mono recording into timed words with the
// Nemotron 3.5 Transcribe Lite model set:
//   samples → log-mel frames (the model set's window and filterbank, centred, c + 1 frames for
//   c = samples / 160) → each band normalised over the c valid frames → encoder windows of 4,000
//   mel frames with 400 frames of context each side (48 s seen, 40 s kept) → 1,280 × T states
//   (T = (c + 7) / 8, 80 ms each) → CTC-head windows of 500 encoder frames with 50 of context →
//   two token ids per encoder frame → greedy words on a 40 ms grid.
// transcribeWithSpeakers runs the offline Nemotron 3 diarizer beside it and labels each word with
// the speaker most active near its start.
//
// Memory: the recording-long features and states are held whole (per hour about 184 MB of mel
// frames, the same again normalised, and 230 MB of states); everything per window is reused.
//
// Threading: an actor. Transcriptions run inside its lock, so calls on one manager queue; while
// transcribeWithSpeakers waits for its diarization the lock is released and other calls run.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ASR/NemotronTranscribeLite/NemotronTranscribeLiteModels.h"
#include "ASR/NemotronTranscribeLite/NemotronTranscribeLiteResult.h"
#include "Shared/AudioMelSpectrogram.h"

namespace platform {
class MLFeatureProvider;
class MLModel;
class MLMultiArray;
class URL;
}  // namespace platform

namespace sonarelle {

class NemotronTranscribeLiteManager {
 public:
  // A core [start, end) and the frames the model sees [contextStart, contextEnd), in mel frames
  // for the encoder and encoder frames for the CTC head.
  struct Window {
    int start = 0;
    int end = 0;
    int contextStart = 0;
    int contextEnd = 0;
    friend bool operator==(const Window&, const Window&) = default;
  };
  // Encoder states: channel ch's `frames` values at ch × frames onward.
  struct EncodedStates {
    std::vector<float> states;
    int frames = 0;
  };
  // One word of greedyWords: its start in seconds and its text.
  using TimedText = std::pair<double, std::string>;

  // Throws ASRError.processingFailed "Unexpected mel table sizes: window W, filterbank F" for a
  // hand-built set whose window is not 400 values or filterbank not 32,896.
  explicit NemotronTranscribeLiteManager(NemotronTranscribeLiteModels models);

  // Refuses systems older than macOS 15 (ASRError.unsupportedPlatform) before anything else, then
  // downloads and loads the model set (NemotronTranscribeLiteModels::downloadAndLoad).
  static std::shared_ptr<NemotronTranscribeLiteManager> load(platform::MLComputeUnits computeUnits,
                                                             const DownloadProgressHandler& progressHandler = {});

  // Runs each model once on zeros ("enc_len" 600) and discards the outputs. Core ML's errors
  // pass through.
  void warmup();

  // Words without speakers and no diarizer time. Throws ASRError.invalidAudioData below 320
  // samples; ASRError.processingFailed for a missing or short model output ("Encoder returned no
  // states", "Encoder returned 500 frames, expected at least 550", "CTC head returned no
  // token_ids", "CTC head returned 100 token ids, expected at least 200"); Core ML's errors pass
  // through. The manager stays usable after any of them.
  NemotronTranscribeLiteResult transcribe(std::span<const float> audio);
  // Converts the file to 16 kHz mono first; the converter's errors pass through.
  NemotronTranscribeLiteResult transcribe(const platform::URL& audioURL);

  // transcribe with a speaker on every word and the diarizer's seconds, from the offline Nemotron
  // 3 diarizer, loaded (downloaded on first use) into the default models folder on every call and
  // run on a task of its own while the words are recognised. A failed transcription cancels the
  // diarization and waits for it before its error is thrown; otherwise a diarizer error (load,
  // download, processComplete) is thrown.
  NemotronTranscribeLiteResult transcribeWithSpeakers(std::span<const float> audio,
                                                      platform::MLComputeUnits diarizerComputeUnits);

  // ---- Steps, exposed for their tests ------------------------------------------------------

  // The encoder states of a recording (throws as transcribe does).
  EncodedStates encode(std::span<const float> audio);
  // Two token ids per encoder frame, blank where no window wrote (throws as transcribe does).
  std::vector<std::int32_t> runCtcHead(const std::vector<float>& states, int frames);

  // Windows of `core` frames over `frames` frames, with `context` frames each side clipped to
  // the recording; none for no frames.
  static std::vector<Window> windows(int frames, int core, int context);
  // Band-major output (band b's frames at b × frames) of frame-major input: each band minus its
  // mean over the first `valid` frames, over the unbiased standard deviation plus 1e-5, summed
  // in double precision; frames from `valid` on stay 0.
  static std::vector<float> normalizePerFeature(const std::vector<float>& frameMajor, int frames, int valid,
                                                int nMels);
  // Greedy CTC words: repeats, the blank, ids out of range and "<…" pieces emit nothing; a piece
  // with the word marker (or the first piece) opens a word at step × 0.04 s, others extend the
  // last word; words still empty at the end are dropped.
  static std::vector<TimedText> greedyWords(const std::vector<std::int32_t>& tokenIds,
                                            const std::vector<std::string>& vocabulary);

 private:
  struct Diarization {
    std::vector<float> probabilities;  // frames × 8, frame-major
    int frames = 0;
    double seconds = 0;
  };

  NemotronTranscribeLiteResult transcribeLocked(std::span<const float> audio);
  EncodedStates encodeLocked(std::span<const float> audio);
  std::vector<std::int32_t> runCtcHeadLocked(const std::vector<float>& states, int frames);
  static Diarization diarize(std::span<const float> audio, platform::MLComputeUnits computeUnits);

  NemotronTranscribeLiteModels models_;
  AudioMelSpectrogram mel_;  // its work buffers are used under mutex_ only
  std::mutex mutex_;
};

}  // namespace sonarelle
