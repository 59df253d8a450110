/*
 * Transcribes speech by running audio through log-mel, encoder and language model, for whole
 * recordings or as a live session. Offline audio is split into segments that start from a reset
 * backbone; live audio is cut into 96-frame chunks whose text builds up in LiveState. mutex_
 * guards the members but is let go during backbone calls, so a first-come busy gate keeps
 * transcriptions that share the encoder and backbone from interleaving. A live session must be
 * started before audio is appended or it is finished, and cancelling does not wait for the gate.
 */
#include "ASR/LFM3Audio/LFM3AudioManager.h"

#include <chrono>
#include <set>
#include <utility>

#include "ASR/LFM3Audio/LFM3AudioConfig.h"
#include "ASR/LFM3Audio/LFM3AudioCoreAIBackbone.h"
#include "ASR/LFM3Audio/LFM3AudioCoreMLBackbone.h"
#include "ASR/LFM3Audio/LFM3AudioCoreMLEncoder.h"
#include "ASR/LFM3Audio/LFM3AudioEncoderPlanner.h"
#include "ASR/LFM3Audio/LFM3AudioError.h"
#include "ASR/LFM3Audio/LFM3AudioMelStream.h"
#include "ASR/LFM3Audio/LFM3AudioModels.h"
#include "ASR/LFM3Audio/LFM3AudioRows.h"
#include "ASR/LFM3Audio/LFM3AudioTokenizer.h"
#include "Concurrency/SuspensionGuard.h"
#include "Foundation/UnicodeText.h"
#include "Shared/AudioConverter.h"

namespace sonarelle {

namespace {

constexpr std::int32_t kPlaceholder = 125031;
constexpr std::int32_t kEndOfChunk = 125014;  // also carried into the next live chunk
// Half values in one encoder output row: a result of 24,576 values holds 12 rows.
constexpr std::size_t kRowWidth = 2048;
constexpr std::size_t kMaxSegmentTokens = 1024;
// Equals 12 tokens × 8 frames, so an ordinary chunk fills exactly one encoder call and leaves no
// frames in the planner.
constexpr int kLiveChunkFrames = 96;
constexpr int kLiveTokensPerCall = 12;
constexpr int kRestartPeriod = 31;  // live chunks per backbone context
// The size of the usual live feed: one carried end-of-chunk id and 12 audio rows.
constexpr int kWarmedRows = 13;
constexpr int kOrdinaryChunkLimit = 48;
constexpr int kFinalChunkLimit = 96;

const std::set<std::int32_t>& offlineSuppress() {
  static const std::set<std::int32_t> ids = {125012, 125015, 125031, 125032};
  return ids;
}

// Ids 124900 and 124895 are barred during ordinary chunks but end the text of the final one, see
// finalChunkStops.
const std::set<std::int32_t>& ordinaryChunkSuppress() {
  static const std::set<std::int32_t> ids = {125012, 125015, 124900, 125016, 124895, 125031, 125032};
  return ids;
}

const std::set<std::int32_t>& finalChunkStops() {
  static const std::set<std::int32_t> ids = {124900, 124895, 124899};
  return ids;
}

std::string trimmed(const std::string& text) {
  return platform::UnicodeText::trimmingCharacters(text, platform::UnicodeText::CharacterSet::whitespacesAndNewlines);
}

}  // namespace

// Everything a live session carries between calls except the caches of the shared encoder and
// backbone. appendLiveAudio works on a copy, so members must stay copyable and copies independent.
struct LFM3AudioManager::LiveState {
  LiveState(std::uint64_t session, const LFM3AudioLogMel& mel)
      : session(session), melStream(mel), planner(kLiveTokensPerCall, 31, 32) {}

  std::uint64_t session;  // tells a session from one started after it was cancelled
  LFM3AudioMelStream melStream;
  LFM3AudioEncoderPlanner planner;
  LFM3AudioMelBuffer melBuffer;
  // Ids to feed ahead of the next chunk's audio: the live prompt after a backbone reset, otherwise
  // the end-of-chunk id.
  std::vector<std::int32_t> pendingIds;
  // True until the first chunk has reset the encoder and the backbone for this session.
  bool fresh = true;
  int chunks = 0;
  // The ids of the whole session; the transcript is decoded from all of them again on each
  // request.
  std::vector<std::int32_t> tokens;
};

namespace {

// Releases the busy gate when the gated operation ends, however it ends; destroyed with the
// manager's lock held.
template <class Release>
class GateHold {
 public:
  explicit GateHold(Release release) : release_(std::move(release)) {}
  ~GateHold() { release_(); }
  GateHold(const GateHold&) = delete;
  GateHold& operator=(const GateHold&) = delete;

 private:
  Release release_;
};

}  // namespace

LFM3AudioManager::LFM3AudioManager(const LFM3AudioModels& models)
    : backend_(models.backend), includesSpeech_(models.includesSpeech) {
  tokenizer_ = std::make_unique<LFM3AudioTokenizer>(models.tokenizerURL);
  if (const auto* coreAI = std::get_if<LFM3AudioModels::LanguageModel::CoreAI>(&models.languageModel.value)) {
    languageModel_ = makeCoreAIBackbone(coreAI->bundle, models.embedding);
  } else {
    const auto& coreML = std::get<LFM3AudioModels::LanguageModel::CoreML>(models.languageModel.value);
    languageModel_ =
        std::make_shared<LFM3AudioCoreMLBackbone>(models.config, models.embedding, coreML.stages, coreML.head);
  }
  encoder_ = std::make_unique<LFM3AudioCoreMLEncoder>(models.encoder);
  livePrompt_ = tokenizer_->encode(kLivePrompt);
}

LFM3AudioManager::~LFM3AudioManager() = default;

std::unique_ptr<LFM3AudioManager> LFM3AudioManager::downloadAndLoad(LFM3AudioBackend backend, bool includeSpeech,
                                                                     const LFM3AudioComputeUnits& computeUnits,
                                                                     const DownloadProgressHandler& progressHandler) {
  const LFM3AudioModels models = LFM3AudioModels::downloadAndLoad(backend, includeSpeech, computeUnits, progressHandler);
  return std::make_unique<LFM3AudioManager>(models);
}

std::shared_ptr<LFM3AudioLanguageModel> LFM3AudioManager::makeCoreAIBackbone(const std::filesystem::path& bundle,
                                                                             const LFM3AudioEmbeddingTable& embedding) {
  // Checked before the backbone is built, so an unsupported system gets the fixed message and not
  // a load failure.
  if (!LFM3AudioBackend::coreAIAvailable()) throw LFM3AudioError::unsupportedPlatform(LFM3AudioError::kCoreAIUnsupportedMessage);
  return std::make_shared<LFM3AudioCoreAIBackbone>(bundle, embedding, 4096, 512);
}

// --- Busy gate ---

void LFM3AudioManager::acquire(Lock& lock) {
  if (!busy_) {
    busy_ = true;
    return;
  }
  // A waiter sleeps on a flag of its own. release wakes all of them, but only the one whose flag
  // was set goes on, which keeps the order of arrival.
  auto resumed = std::make_shared<bool>(false);
  waiters_.push_back(resumed);
  resumed_.wait(lock, [&] { return *resumed; });
}

void LFM3AudioManager::release() {
  if (waiters_.empty()) {
    busy_ = false;
    return;
  }
  // The gate passes straight to the oldest waiter: busy stays set, so nobody overtakes it.
  *waiters_.front() = true;
  waiters_.pop_front();
  resumed_.notify_all();
}

int LFM3AudioManager::gateWaiterCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(waiters_.size());
}

// --- Backbone calls ---

void LFM3AudioManager::resetBackbone(Lock& lock) {
  // The local pointer keeps the model alive while the lock is let go for the call; the caller's
  // busy gate keeps other transcriptions off it.
  const std::shared_ptr<LFM3AudioLanguageModel> model = languageModel_;
  platform::SuspensionGuard suspended(lock);
  model->reset();
}

LFM3AudioFeedResult LFM3AudioManager::feed(Lock& lock, const LFM3AudioRows& rows, const LFM3AudioWant& want) {
  const std::shared_ptr<LFM3AudioLanguageModel> model = languageModel_;
  platform::SuspensionGuard suspended(lock);
  return model->feed(rows, want);
}

// --- Offline ---

LFM3AudioTranscription LFM3AudioManager::transcribe(std::span<const float> samples,
                                                     const std::optional<std::string>& language) {
  Lock lock(mutex_);
  if (live_) throw LFM3AudioError::liveSessionActive();
  acquire(lock);
  // Declared after the lock, so it is destroyed first and the gate is released with the lock still
  // held, also when an exception passes through.
  GateHold hold([this] { release(); });
  // Taken after the gate opens, so time spent waiting for other work is not counted as processing.
  const auto start = std::chrono::steady_clock::now();

  const auto segments = LFM3AudioConfig::splitLongAudio(samples, 30, 40, 5, LFM3AudioConfig::sampleRate);
  std::string text;
  int tokenCount = 0;
  for (std::span<const float> segment : segments) {
    const std::vector<std::int32_t> ids = transcribeSegment(lock, segment, language);
    tokenCount += static_cast<int>(ids.size());
    const std::string segmentText = trimmed(tokenizer_->decode(ids, true));
    // Skipped so that a silent segment adds no second space; its ids still count in tokenCount.
    if (segmentText.empty()) continue;
    if (!text.empty()) text += " ";
    text += segmentText;
  }

  LFM3AudioTranscription result;
  result.text = std::move(text);
  result.audioDuration = static_cast<double>(samples.size()) / LFM3AudioConfig::sampleRate;
  result.processingTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  result.tokenCount = tokenCount;
  return result;
}

LFM3AudioTranscription LFM3AudioManager::transcribe(const std::filesystem::path& file,
                                                     const std::optional<std::string>& language) {
  // The file is read and converted before the lock is taken, so a slow read holds up no other
  // caller.
  const std::vector<float> samples =
      AudioConverter(static_cast<double>(LFM3AudioConfig::sampleRate), false).resampleAudioFile(file.string());
  return transcribe(std::span<const float>(samples), language);
}

std::vector<std::int32_t> LFM3AudioManager::transcribeSegment(Lock& lock, std::span<const float> segment,
                                                              const std::optional<std::string>& language) {
  std::vector<std::uint16_t> rows = encoder_->encode(mel_(segment));
  const std::size_t audioRows = rows.size() / kRowWidth;

  const LFM3AudioConfig::Prompt prompt = LFM3AudioConfig::asrPrompt(language);
  std::vector<std::int32_t> ids = tokenizer_->encode(prompt.prefix);
  // One placeholder stands for each encoder row, between the prompt's two halves, so the number of
  // placeholders must match the rows passed to mixed.
  ids.insert(ids.end(), audioRows, kPlaceholder);
  const std::vector<std::int32_t> suffix = tokenizer_->encode(prompt.suffix);
  ids.insert(ids.end(), suffix.begin(), suffix.end());

  resetBackbone(lock);
  const LFM3AudioWant want = LFM3AudioWant::token(offlineSuppress());
  LFM3AudioFeedResult result = feed(lock, LFM3AudioRows::mixed(std::move(ids), std::move(rows), kPlaceholder), want);
  std::vector<std::int32_t> out;
  for (;;) {
    const std::int32_t token = result.token;
    // The end token is tested before it is stored, so it never reaches the text. The cap applies
    // next and returns at most 1,024 ids.
    if (LFM3AudioConfig::Token::eos().contains(token)) return out;
    if (out.size() == kMaxSegmentTokens) return out;
    out.push_back(token);
    result = feed(lock, LFM3AudioRows::tokens({token}), want);
  }
}

// --- Live ---

void LFM3AudioManager::startLiveTranscription() {
  Lock lock(mutex_);
  if (live_) throw LFM3AudioError::liveSessionActive();
  encoder_->resetState();
  const std::uint64_t session = nextSession_++;
  // Installed before the lock is let go below, so a second start arriving during prepare finds a
  // session and throws.
  live_ = std::make_unique<LiveState>(session, mel_);
  try {
    const std::shared_ptr<LFM3AudioLanguageModel> model = languageModel_;
    // Lives inside the try block, so on a throw the lock is held again before the handler looks at
    // live_.
    platform::SuspensionGuard suspended(lock);
    model->prepare(kWarmedRows);
  } catch (...) {
    // Only this start's session goes; one that replaced it meanwhile stays.
    if (live_ && live_->session == session) live_.reset();
    throw;
  }
}

std::string LFM3AudioManager::appendLiveAudio(std::span<const float> samples) {
  Lock lock(mutex_);
  acquire(lock);
  GateHold hold([this] { release(); });
  // Tested after the gate, since the session may have been finished or cancelled while this call
  // waited.
  if (!live_) throw LFM3AudioError::noLiveSession();

  // Works on a copy because live_ may be cancelled or replaced during a backbone call. If a chunk
  // throws, the stored session state stays as it was.
  LiveState state = *live_;
  const auto stillOpen = [&] { return live_ && live_->session == state.session; };
  state.melBuffer.append(state.melStream.push(samples, false));
  // With 250 frames buffered, two chunks run and 58 frames wait for the next call.
  while (state.melBuffer.frames >= kLiveChunkFrames) {
    // Once the session is cancelled no further chunk may advance the shared encoder's caches,
    // which a session started since has reset for itself.
    if (!stillOpen()) break;
    const LFM3AudioMelBuffer chunk = state.melBuffer.columns(0, kLiveChunkFrames);
    state.melBuffer = state.melBuffer.columns(kLiveChunkFrames, state.melBuffer.frames);
    transcribeLiveChunk(lock, chunk, false, state);
  }
  // A session cancelled (or cancelled and started again) meanwhile keeps what it has now.
  if (stillOpen()) *live_ = state;
  return tokenizer_->decode(state.tokens, true);
}

std::string LFM3AudioManager::finishLiveTranscription() {
  Lock lock(mutex_);
  acquire(lock);
  GateHold hold([this] { release(); });
  if (!live_) throw LFM3AudioError::noLiveSession();

  // Takes the session out of live_ at once, so it is over even if a later step throws, and a new
  // one can start while this one finishes.
  const std::unique_ptr<LiveState> taken = std::move(live_);
  LiveState& state = *taken;
  state.melBuffer.append(state.melStream.push({}, true));
  // Strictly more than one chunk: exactly 96 remaining frames belong to the final chunk, whose
  // limits and stop ids differ. 97 frames give one ordinary chunk and a final one of 1 frame.
  while (state.melBuffer.frames > kLiveChunkFrames) {
    const LFM3AudioMelBuffer chunk = state.melBuffer.columns(0, kLiveChunkFrames);
    state.melBuffer = state.melBuffer.columns(kLiveChunkFrames, state.melBuffer.frames);
    transcribeLiveChunk(lock, chunk, false, state);
  }
  const LFM3AudioMelBuffer rest = state.melBuffer;
  transcribeLiveChunk(lock, rest, true, state);
  return trimmed(tokenizer_->decode(state.tokens, true));
}

std::string LFM3AudioManager::liveTranscript() const {
  std::lock_guard lock(mutex_);
  if (!live_) return "";
  // Does not wait for the gate, so during an append it shows the text as of the last append that
  // completed.
  return tokenizer_->decode(live_->tokens, true);
}

void LFM3AudioManager::cancelLiveTranscription() {
  std::lock_guard lock(mutex_);
  // An append under way notices this through its session number, stops before its next chunk and
  // does not store its state.
  live_.reset();
}

void LFM3AudioManager::transcribeLiveChunk(Lock& lock, const LFM3AudioMelBuffer& mel, bool isFinal,
                                           LiveState& state) {
  // Offline work or a finishing session may have run the shared encoder since this session's
  // start reset it.
  if (state.fresh) encoder_->resetState();
  std::vector<std::uint16_t> rows;
  encoder_->run(state.planner.push(mel, isFinal), kLiveTokensPerCall, rows);

  // Chunks 0 to 30 share the first context; at 31 the backbone starts again from the prompt, which
  // replaces the carried end-of-chunk id. The encoder and the planner run on without a break.
  if (state.fresh || (state.chunks >= 1 && state.chunks % kRestartPeriod == 0)) {
    resetBackbone(lock);
    state.pendingIds = livePrompt_;
    state.fresh = false;
  }
  state.chunks += 1;

  const std::size_t audioRows = rows.size() / kRowWidth;
  // Without audio rows an ordinary chunk keeps its pending ids for later. A final one still feeds
  // them, so the model can write out remaining text, but with no ids either the feed would be
  // empty and throw.
  if (audioRows == 0 && (!isFinal || state.pendingIds.empty())) return;
  std::vector<std::int32_t> ids = std::exchange(state.pendingIds, {});
  ids.insert(ids.end(), audioRows, kPlaceholder);

  const LFM3AudioWant want =
      LFM3AudioWant::token(isFinal ? LFM3AudioConfig::Token::placeholders() : ordinaryChunkSuppress());
  LFM3AudioFeedResult result = feed(lock, LFM3AudioRows::mixed(std::move(ids), std::move(rows), kPlaceholder), want);
  const int limit = isFinal ? kFinalChunkLimit : kOrdinaryChunkLimit;
  for (int written = 0;;) {
    const std::int32_t token = result.token;
    if (token == kEndOfChunk) break;
    if (isFinal && finalChunkStops().contains(token)) return;
    state.tokens.push_back(token);
    ++written;
    // Fed before the limit is tested, so the backbone's context holds every id added to the
    // transcript, including the last one.
    result = feed(lock, LFM3AudioRows::tokens({token}), want);
    if (written == limit) break;
  }
  // The end-of-chunk id was not fed above. It opens the next feed, whether the model chose it or
  // the limit cut the chunk short.
  if (!isFinal) state.pendingIds = {kEndOfChunk};
}

}  // namespace sonarelle
