/*
 * Turns 16 kHz audio into timed words through a log-mel front end, a windowed encoder and a
 * windowed CTC head whose ids are collapsed greedily. Both models take fixed-size inputs, so long
 * recordings are cut into cores that tile the timeline without gaps or overlap; each core is fed
 * with context on both sides, and only the core's output is kept. Mel features, encoder states and
 * ids are therefore stitched in place into whole-recording buffers. The public entry points take
 * mutex_ and hand over to the Locked variants, which expect it to be held already.
 */
#include "ASR/NemotronTranscribeLite/NemotronTranscribeLiteManager.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "ASR/NemotronTranscribeLite/NemotronTranscribeLiteConfig.h"
#include "ASR/Parakeet/AsrTypes.h"
#include "Foundation/URL.h"
#include "ModelRuntime/MLDictionaryFeatureProvider.h"
#include "ModelRuntime/MLFeatureValue.h"
#include "ModelRuntime/MLModel.h"
#include "ModelRuntime/MLMultiArray.h"
#include "Numerics/Float16.h"
#include "Shared/AudioConverter.h"
#include "Shared/MLModelOperations.h"
#include "Shared/MLMultiArrayOperations.h"
#include "Shared/ModelOutputReader.h"

namespace sonarelle {

namespace {

namespace Config = NemotronTranscribeLiteConfig;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using Clock = std::chrono::steady_clock;

// Mel frames computed per block, so the front end never holds a padded copy of the recording.
constexpr int kMelBlockFrames = 4000;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The window must hold 400 values and the filterbank 128 × 257 = 32,896; anything else raises a
// processing error that names both sizes found.
void requireMelTables(const NemotronTranscribeLiteModels& models) {
  if (models.melWindow.size() == static_cast<std::size_t>(Config::winLength) &&
      models.melFilterbank.size() == static_cast<std::size_t>(Config::melFilterbankValues)) {
    return;
  }
  std::string message = "Unexpected mel table sizes: window ";
  message.append(std::to_string(models.melWindow.size()))
      .append(", filterbank ")
      .append(std::to_string(models.melFilterbank.size()));
  throw ASRError::processingFailed(message);
}

// Checked before the tables reach the front end, whose constructor treats wrong sizes as a
// broken invariant.
const NemotronTranscribeLiteModels& checkedTables(const NemotronTranscribeLiteModels& models) {
  requireMelTables(models);
  return models;
}

// Both models take one float array plus "enc_len", which counts encoder frames (80 ms) even when
// the array itself holds mel frames. Callers pass a copy of their shared pointer, so they can
// refill the same array for the next window.
std::shared_ptr<platform::MLFeatureProvider> predict(platform::MLModel& model, std::shared_ptr<MLMultiArray> first,
                                                     const char* firstName, int length) {
  const platform::MLDictionaryFeatureProvider input({
      {firstName, platform::MLFeatureValue(std::move(first))},
      {"enc_len", platform::MLFeatureValue(int32Scalar(length))},
  });
  return model.prediction(input);
}

// Gives 0 for an axis the array lacks, so a result of too low a rank fails the callers'
// minimum-size checks instead of being indexed out of range.
int dimension(const MLMultiArray& array, std::size_t axis) {
  return array.shape().size() > axis ? array.shape()[axis] : 0;
}

std::string tooShort(const char* what, int got, const char* unit, int expected) {
  std::string message(what);
  message.append(" returned ").append(std::to_string(got)).append(" ").append(unit);
  message.append(", expected at least ").append(std::to_string(expected));
  return message;
}

// Writes `count` frames from position `skip` of every channel of `output` [1, ≥1280, ≥skip +
// count], which passed the reader's check, into states[ch × frames + first …].
void gatherStates(const ModelOutputReader& output, int skip, int count, int first, int frames, float* states) {
  for (int ch = 0; ch < Config::encoderChannels; ++ch) {
    output.copyLine({0, ch, skip}, 2, count, states + static_cast<std::size_t>(ch) * frames + first);
  }
}

}  // namespace

// The initialiser of mel_ reads models_, so models_ has to be declared before mel_ in the class.
// checkedTables throws while the arguments are being evaluated, before the front end's constructor
// is entered.
NemotronTranscribeLiteManager::NemotronTranscribeLiteManager(NemotronTranscribeLiteModels models)
    : models_(std::move(models)),
      mel_(Config::sampleRate, Config::nMels, Config::nFFT, Config::hopLength, Config::winLength, 0.97f, 1,
           std::ldexp(1.0f, -24), AudioMelSpectrogram::LogFloorMode::additive, false,
           checkedTables(models_).melWindow, models_.melFilterbank) {}

std::shared_ptr<NemotronTranscribeLiteManager> NemotronTranscribeLiteManager::load(
    platform::MLComputeUnits computeUnits, const DownloadProgressHandler& progressHandler) {
  NemotronTranscribeLiteModels::requireSupportedSystem();
  return std::make_shared<NemotronTranscribeLiteManager>(
      NemotronTranscribeLiteModels::downloadAndLoad(computeUnits, progressHandler));
}

// Runs each model once at its full input size and discards the output. One length serves both
// calls, because 4800 mel frames are 600 encoder frames.
void NemotronTranscribeLiteManager::warmup() {
  std::lock_guard lock(mutex_);
  predict(*models_.encoder,
          MLMultiArray::make({1, Config::nMels, Config::windowMelFrames}, MLMultiArrayDataType::float32), "mel",
          Config::windowEncoderFrames);
  predict(*models_.ctcHead,
          MLMultiArray::make({1, Config::encoderChannels, Config::windowEncoderFrames}, MLMultiArrayDataType::float32),
          "states", Config::windowEncoderFrames);
}

NemotronTranscribeLiteResult NemotronTranscribeLiteManager::transcribe(std::span<const float> audio) {
  std::lock_guard lock(mutex_);
  return transcribeLocked(audio);
}

NemotronTranscribeLiteResult NemotronTranscribeLiteManager::transcribe(const platform::URL& audioURL) {
  // Decoding and resampling finish before the lock is taken, so reading a file does not hold up
  // another caller's transcription.
  const std::vector<float> audio = AudioConverter(static_cast<double>(Config::sampleRate), false).resampleAudioFile(audioURL);
  return transcribe(std::span<const float>(audio));
}

NemotronTranscribeLiteManager::EncodedStates NemotronTranscribeLiteManager::encode(std::span<const float> audio) {
  std::lock_guard lock(mutex_);
  return encodeLocked(audio);
}

// `frames` must be the count that encode returned with these states: it is also the distance
// between channels in the flat buffer, so another value would misplace every channel after the
// first.
std::vector<std::int32_t> NemotronTranscribeLiteManager::runCtcHead(const std::vector<float>& states, int frames) {
  std::lock_guard lock(mutex_);
  return runCtcHeadLocked(states, frames);
}

// Runs with mutex_ held across both stages, which is why it calls the Locked variants and not
// encode and runCtcHead, which take the mutex themselves. The encoder time includes the mel front
// end, and the CTC time includes building the words.
NemotronTranscribeLiteResult NemotronTranscribeLiteManager::transcribeLocked(std::span<const float> audio) {
  const auto t0 = Clock::now();
  const EncodedStates encoded = encodeLocked(audio);
  NemotronTranscribeLiteResult result;
  result.timings.encoderSeconds = secondsSince(t0);

  const auto t1 = Clock::now();
  const std::vector<std::int32_t> ids = runCtcHeadLocked(encoded.states, encoded.frames);
  for (auto& [start, text] : greedyWords(ids, models_.vocabulary)) {
    result.words.push_back(NemotronTranscribeLiteWord{std::move(text), start, std::nullopt});
  }
  result.timings.ctcSeconds = secondsSince(t1);
  result.durationSeconds = static_cast<double>(audio.size()) / Config::sampleRate;
  result.timings.totalSeconds = secondsSince(t0);
  return result;
}

// Splits [0, frames) into consecutive cores and widens each by `context`, clamped to the
// recording. For 9000 frames, core 4000 and context 400, the cores are 0–4000, 4000–8000 and
// 8000–9000, with contexts 0–4400, 3600–8400 and 7600–9000. Zero frames give no windows.
std::vector<NemotronTranscribeLiteManager::Window> NemotronTranscribeLiteManager::windows(int frames, int core,
                                                                                          int context) {
  std::vector<Window> result;
  for (int start = 0; start < frames; start += core) {
    const int end = std::min(start + core, frames);
    result.push_back(Window{start, end, std::max(start - context, 0), std::min(end + context, frames)});
  }
  return result;
}

NemotronTranscribeLiteManager::EncodedStates NemotronTranscribeLiteManager::encodeLocked(std::span<const float> audio) {
  // At least 320 samples are needed, so c is 2 or more and the per-band variance has a spread to
  // measure.
  if (audio.size() < static_cast<std::size_t>(2 * Config::hopLength)) throw ASRError(ASRError::Kind::invalidAudioData);
  // Only whole hops count: 16,000 and 16,159 samples both give 100 mel frames.
  const int c = static_cast<int>(audio.size() / Config::hopLength);

  // Declared outside the block so that the frame-major mel is released before the windows run and
  // only the normalised copy stays in memory.
  std::vector<float> normalized;
  {
    // Every block's frames equal the centred whole-recording computation, whose natural count
    // is at least c + 1; only the first c + 1 are wanted.
    AudioMelSpectrogram::FlatResult mel = mel_.computeFlatTransposedInBlocks(audio, kMelBlockFrames);
    mel.mel.resize(static_cast<std::size_t>(c + 1) * Config::nMels);
    // The buffer keeps c + 1 columns per band but only c are normalised; the last stays zero.
    // Later offsets into it must therefore step by c + 1, not c.
    normalized = normalizePerFeature(mel.mel, c + 1, c, Config::nMels);
  }
  const std::size_t bandFrames = static_cast<std::size_t>(c) + 1;

  EncodedStates encoded;
  // Rounds up, so a partial group of eight mel frames still gets an encoder frame: 8004 mel frames
  // give 1001.
  encoded.frames = (c + Config::stack - 1) / Config::stack;
  encoded.states.assign(static_cast<std::size_t>(Config::encoderChannels) * encoded.frames, 0.0f);

  auto input = MLMultiArray::make({1, Config::nMels, Config::windowMelFrames}, MLMultiArrayDataType::float32);
  // Rows are placed by the array's own stride, which need not equal the window length.
  const std::ptrdiff_t bandStride = input->strides()[1];
  float* data = static_cast<float*>(input->dataPointer());
  for (const Window& window : windows(c, Config::coreMelFrames, Config::contextMelFrames)) {
    // The array is reused, so a shorter window would otherwise keep the previous window's mel in
    // its tail.
    std::memset(data, 0, input->byteCount());
    const int n = window.contextEnd - window.contextStart;
    for (int b = 0; b < Config::nMels; ++b) {
      std::memcpy(data + b * bandStride, normalized.data() + b * bandFrames + window.contextStart,
                  static_cast<std::size_t>(n) * sizeof(float));
    }
    const auto output = predict(*models_.encoder, input, "mel", (n + Config::stack - 1) / Config::stack);
    const auto states = multiArrayFeature(*output, "states");
    if (!states) throw ASRError::processingFailed("Encoder returned no states");

    // Converts the core from mel to encoder frames. With c = 8004 the last window has core
    // 8000–8004 and context from 7600, so skip = 50, first = 1000 and count = 1001 − 1000 = 1.
    // Core and context sizes are multiples of eight, which keeps skip exact and makes neighbouring
    // cores meet without a gap; new sizes must preserve that.
    const int skip = (window.start - window.contextStart) / Config::stack;
    const int first = (window.start + Config::stack - 1) / Config::stack;
    const int count = (window.end + Config::stack - 1) / Config::stack - first;
    if (states->shape().size() != 3 || dimension(*states, 1) < Config::encoderChannels) {
      throw ASRError::processingFailed(
          tooShort("Encoder", dimension(*states, 1), "channels", Config::encoderChannels));
    }
    // Only the leading context and the core have to be present; trailing context is never read
    // back.
    if (dimension(*states, 2) < skip + count) {
      throw ASRError::processingFailed(tooShort("Encoder", dimension(*states, 2), "frames", skip + count));
    }
    const ModelOutputReader reader(*states, 3);
    if (!reader.readable()) throw ASRError::processingFailed(reader.refusal("Encoder output `states`"));
    gatherStates(reader, skip, count, first, encoded.frames, encoded.states.data());
  }
  return encoded;
}

std::vector<std::int32_t> NemotronTranscribeLiteManager::runCtcHeadLocked(const std::vector<float>& states,
                                                                          int frames) {
  // Two ids per encoder frame, since a CTC step is 40 ms. `states` must hold 1280 × frames values,
  // channel by channel.
  std::vector<std::int32_t> ids(2 * static_cast<std::size_t>(frames), Config::blankId);
  auto input =
      MLMultiArray::make({1, Config::encoderChannels, Config::windowEncoderFrames}, MLMultiArrayDataType::float32);
  const std::ptrdiff_t channelStride = input->strides()[1];
  float* data = static_cast<float*>(input->dataPointer());
  for (const Window& window : windows(frames, Config::coreEncoderFrames, Config::contextEncoderFrames)) {
    std::memset(data, 0, input->byteCount());
    const int n = window.contextEnd - window.contextStart;
    for (int ch = 0; ch < Config::encoderChannels; ++ch) {
      std::memcpy(data + ch * channelStride, states.data() + static_cast<std::size_t>(ch) * frames + window.contextStart,
                  static_cast<std::size_t>(n) * sizeof(float));
    }
    // The states are already in encoder frames, so n is passed as the length without dividing by
    // eight.
    const auto output = predict(*models_.ctcHead, input, "states", n);
    const auto tokenIds = multiArrayFeature(*output, "token_ids");
    if (!tokenIds) throw ASRError::processingFailed("CTC head returned no token_ids");
    // The last axis is taken as time whatever the rank; the index built below stays 0 on all other
    // axes.
    const int available = tokenIds->shape().empty() ? 0 : tokenIds->shape().back();
    const int needed = 2 * (window.end - window.contextStart);
    if (available < needed) throw ASRError::processingFailed(tooShort("CTC head", available, "token ids", needed));
    const ModelOutputReader reader(*tokenIds, 1, ModelOutputReader::anyRank);
    if (!reader.readable()) throw ASRError::processingFailed(reader.refusal("CTC head output `token_ids`"));
    std::vector<int> index(tokenIds->shape().size(), 0);
    // Skips the ids of the leading context. For 1001 frames the last window has core 1000–1001 and
    // context from 950, so offset is 100, 102 ids are needed, and steps 100 and 101 land in
    // ids[2000] and ids[2001].
    const int offset = 2 * (window.start - window.contextStart);
    for (int k = 0; k < 2 * (window.end - window.start); ++k) {
      index.back() = offset + k;
      ids[static_cast<std::size_t>(2 * window.start + k)] = static_cast<std::int32_t>(reader.value(index));
    }
  }
  return ids;
}

// Scales each band to zero mean and unit sample deviation over the first `valid` frames, and turns
// the frame-major input into band-major output. Frames from `valid` to `frames` stay 0 and do not
// affect the statistics, so `valid` must not exceed `frames`. A band holding 1 and 3 has mean 2
// and variance 2, giving about −0.707 and 0.707.
std::vector<float> NemotronTranscribeLiteManager::normalizePerFeature(const std::vector<float>& frameMajor, int frames,
                                                                      int valid, int nMels) {
  std::vector<float> output(static_cast<std::size_t>(nMels) * frames, 0.0f);
  const std::size_t bands = static_cast<std::size_t>(nMels);
  // Frame by frame over all bands at once, so the frame-major input is read in order; each
  // band's sums still run over its frames in order.
  std::vector<double> mean(bands, 0.0), squares(bands, 0.0), deviation(bands, 0.0);
  for (int f = 0; f < valid; ++f) {
    const float* row = frameMajor.data() + static_cast<std::size_t>(f) * bands;
    for (std::size_t b = 0; b < bands; ++b) mean[b] += row[b];
  }
  for (std::size_t b = 0; b < bands; ++b) mean[b] = valid > 0 ? mean[b] / valid : 0;
  for (int f = 0; f < valid; ++f) {
    const float* row = frameMajor.data() + static_cast<std::size_t>(f) * bands;
    for (std::size_t b = 0; b < bands; ++b) squares[b] += (row[b] - mean[b]) * (row[b] - mean[b]);
  }
  for (std::size_t b = 0; b < bands; ++b) {
    // One frame has no spread; the recogniser always passes two or more.
    const double variance = valid > 1 ? squares[b] / (valid - 1) : 0;
    // The small addend keeps a constant band from dividing by zero; its values come out as 0.
    deviation[b] = std::sqrt(variance) + 1e-5;
  }
  // The transposition runs in blocks of frames that stay in the cache while every band is
  // written.
  constexpr int kBlock = 64;
  for (int first = 0; first < valid; first += kBlock) {
    const int last = std::min(valid, first + kBlock);
    for (std::size_t b = 0; b < bands; ++b) {
      float* band = output.data() + b * static_cast<std::size_t>(frames);
      for (int f = first; f < last; ++f) {
        band[f] = static_cast<float>((frameMajor[static_cast<std::size_t>(f) * bands + b] - mean[b]) / deviation[b]);
      }
    }
  }
  return output;
}

// Collapses the ids in CTC fashion and joins pieces into words, each timed by the step of the
// piece that opened it. A piece with the word-start mark opens a word and an unmarked one extends
// the last; an unmarked piece with no word before it opens one too.
std::vector<NemotronTranscribeLiteManager::TimedText> NemotronTranscribeLiteManager::greedyWords(
    const std::vector<std::int32_t>& tokenIds, const std::vector<std::string>& vocabulary) {
  std::vector<TimedText> words;
  std::int64_t previous = -1;
  for (std::size_t i = 0; i < tokenIds.size(); ++i) {
    const std::int32_t id = tokenIds[i];
    const bool repeat = id == previous;
    // Updated before anything is skipped, so a blank separates equal ids: 5, 5, blank, 5 yields
    // piece 5 twice, not once or three times.
    previous = id;
    if (repeat || id == Config::blankId || id < 0 || static_cast<std::size_t>(id) >= vocabulary.size()) continue;
    const std::string& piece = vocabulary[static_cast<std::size_t>(id)];
    // Pieces starting with '<' add no text and do not close the current word, so an unmarked piece
    // after one still joins it.
    if (piece.starts_with('<')) continue;
    const bool marked = piece.starts_with(Config::wordStart);
    if (!piece.empty() && !marked && !words.empty()) {
      words.back().second.append(piece);
      continue;
    }
    if (piece.empty() && !words.empty()) continue;
    std::string_view text = piece;
    while (text.starts_with(Config::wordStart)) text.remove_prefix(Config::wordStart.size());
    // The step index times 40 ms gives the start, so step 25 is 1.0 s. A piece that is only the
    // mark opens an empty word here, which the following unmarked pieces fill while it keeps the
    // mark's time.
    words.emplace_back(static_cast<double>(i) * Config::ctcFrameSeconds, std::string(text));
  }
  // Empty words can be dropped only now, because until the last id is read a later piece may still
  // extend them.
  std::erase_if(words, [](const TimedText& word) { return word.second.empty(); });
  return words;
}

}  // namespace sonarelle
