// StreamingNemotronMultilingualAsrManager transcribes live 16 kHz audio in many languages with a
// cache-aware streaming RNN-T model directory: metadata.json (NemotronMultilingualStreamingConfig),
// tokenizer.json, an encoder with explicit caches or a Core ML state, and whichever decoder models
// the directory ships (fused decoder_joint_argmax "B2", decoder_joint_noencproj "B3",
// decoder_joint "B1", or the bare decoder and joint, plus the batched joint of speculative blank
// decoding). Each model is a compiled ".mlmodelc" or a ".mlpackage", compiled once and kept beside
// the package.
//
// Life cycle: construct; loadModels(from:); choose a language or prompt, the forced language
// prefix and custom vocabulary (before or after loading); stream chunks; reset() starts a new
// stream on the same models; cleanup() releases the models.
//
// Threading: processing operations (loading, seeding, setCustomVocabulary, processing, finishing,
// reset, cleanup) run one at a time, a second waiting for the first. Getters and plain settings
// take only the state lock and may run while a processing operation waits on a model. The
// partial-transcript callback is called with no lock held.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "ASR/Parakeet/AsrTypes.h"
#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyTerm.h"
#include "ASR/Parakeet/Streaming/Nemotron/NemotronMelExtractor.h"
#include "ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualStreamingConfig.h"
#include "ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualTokenizer.h"
#include "ASR/Parakeet/Streaming/Nemotron/NemotronVocabularyBias.h"
#include "ASR/Parakeet/Streaming/Nemotron/SharedNemotronMultilingualModels.h"
#include "ModelRuntime/MLModel.h"
#include "ModelRuntime/MLModelConfiguration.h"
#include "ModelRuntime/MLMultiArray.h"
#include "ModelRuntime/MLPredictionOptions.h"
#include "ModelRuntime/MLState.h"
#include "Shared/AppLogger.h"
#include "Shared/AudioConverter.h"
#include "Shared/Download/DownloadProgress.h"

namespace sonarelle {

class StreamingNemotronMultilingualAsrManager {
 public:
  // Receives partial transcripts; may be called from any thread.
  using PartialCallback = std::function<void(const std::string& text)>;

  struct DecodeStats {
    std::int64_t tokenCount = 0;
    std::optional<std::string> detectedLanguage;
    std::int64_t processedChunks = 0;

    friend bool operator==(const DecodeStats&, const DecodeStats&) = default;
  };

  // The part of an open speech span that decides what a partial shows.
  struct OpenSpan {
    std::int64_t startFrame = 0;
    std::int64_t lastSpeechFrame = 0;
    std::int64_t preRollFrames = 0;
    bool overflowed = false;
  };

  // The K frames the batched joint scores at once until its model says otherwise.
  static constexpr int kDefaultBatchedJointK = 8;
  // Width of the projected encoder frame the fused and batched joints take.
  static constexpr int kProjectionWidth = 640;
  // Tokens one encoder frame may emit before decoding moves to the next frame.
  static constexpr int kMaxSymbolsPerFrame = 10;
  // One encoder frame: 1280 samples at 16 kHz, 80 ms.
  static constexpr std::size_t kSamplesPerEncoderFrame = 1280;
  static constexpr double kSecondsPerFrame = 0.08;

  // Absent configuration: CPU and Neural Engine, low-precision accumulation allowed. Nothing is
  // loaded; the default configuration's blank id and default prompt are in place.
  explicit StreamingNemotronMultilingualAsrManager(
      std::optional<platform::MLModelConfiguration> configuration = std::nullopt);
  ~StreamingNemotronMultilingualAsrManager();
  StreamingNemotronMultilingualAsrManager(const StreamingNemotronMultilingualAsrManager&) = delete;
  StreamingNemotronMultilingualAsrManager& operator=(const StreamingNemotronMultilingualAsrManager&) = delete;

  // --- Loading ---

  // Loads a model directory: metadata.json (checked before anything changes), the encoder, the
  // decoder models present, the batched joint and tokenizer.json, then the mel front ends,
  // streaming state, prediction options and step buffers, and warms the models once. A load
  // first releases the models of an earlier directory. Throws ASRError::processingFailed for a
  // missing metadata.json or encoder and for unusable metadata values, and the reader's, the
  // compiler's and the runtime's errors; fields already assigned stay.
  void loadModels(const std::filesystem::path& directory);

  // Loads a directory once for several recognisers: metadata.json, the encoder, the bare pair,
  // the first present of the fused B2, B3 and B1, the batched joint and tokenizer.json. Packages
  // are compiled for this load only. Absent configuration: CPU and Neural Engine, low-precision
  // accumulation allowed. Throws ASRError::processingFailed for a missing metadata.json or
  // encoder, no decode path, or a batched joint without the bare pair, and the reader's, the
  // compiler's and the runtime's errors.
  static SharedNemotronMultilingualModels preloadShared(
      const std::filesystem::path& directory,
      std::optional<platform::MLModelConfiguration> configuration = std::nullopt);
  // Binds this recogniser to `models`: their objects, its own front ends, encoder state,
  // prediction options, step buffers and fresh streaming state, the default prompt, and the bias
  // rebuilt for the set's tokenizer. No model directory is kept and no prediction runs. Throws
  // the array errors of the fresh state.
  void loadFromShared(const SharedNemotronMultilingualModels& models);

  // "latin" for en, es, fr, it, pt and de in any case, "multilingual" for every other code.
  static std::string languageDirectory(const std::string& languageCode);
  // The variant folder {base}/nemotron-multilingual/{group}/{chunkMs}ms, downloaded from the hub
  // (compiled models only) unless its metadata.json is there. A cached tokenizer.json with a
  // "<blank>" under another id than the blank is fetched again; when that fails the cached copy
  // stays. Base: the Application Support directory's Sonarelle/Models. Throws the hub's errors
  // for a new variant and the file manager's when a corrupt tokenizer cannot be moved aside.
  static std::filesystem::path downloadVariant(const std::string& languageCode, int chunkMs,
                                               const std::optional<std::filesystem::path>& baseDirectory = std::nullopt,
                                               const DownloadProgressHandler& progressHandler = {});
  // True when the tokenizer maps "<blank>" from an id other than the metadata's blank id; false
  // when either file cannot be read as expected.
  static bool tokenizerHasCorruptBlankEntry(const std::filesystem::path& tokenizerPath,
                                            const std::filesystem::path& metadataPath) noexcept;
  // downloadVariant, then preloadShared of its folder.
  static SharedNemotronMultilingualModels downloadAndPreloadShared(
      const std::string& languageCode, int chunkMs, const std::optional<std::filesystem::path>& baseDirectory = std::nullopt,
      std::optional<platform::MLModelConfiguration> configuration = std::nullopt,
      const DownloadProgressHandler& progressHandler = {});

  // --- Settings ---

  void setPartialCallback(PartialCallback callback);
  // Picks the encoder prompt of `language` (config().promptId) and, with the forced prefix on,
  // seeds the decoder with the language's tag. Never fails: a seeding failure is logged.
  void setLanguage(const std::optional<std::string>& language);
  // Switches the forced language prefix; enabling seeds at once as setLanguage does.
  void setForcedPrefix(bool enabled);
  bool forcedPrefixEnabled() const;
  // Feeds the chosen language's tag through the bare decoder so decoding starts as if the model
  // had emitted it. Does nothing without the prefix switch, a language, the tokenizer, the bare
  // decoder and its state. Throws the input and prediction errors, the state unchanged.
  void applyForcedPrefixIfNeeded();
  // Sets the encoder prompt alone.
  void setPromptId(std::int32_t id);
  std::int32_t promptId() const;
  // The first language detected since the last reset.
  std::optional<std::string> detectedLanguage() const;
  bool appendTerminalPunctuation() const;
  void setAppendTerminalPunctuation(bool enabled);
  // Replaces the custom vocabulary and rebuilds the bias; never fails.
  void setCustomVocabulary(std::vector<CustomVocabularyTerm> terms);

  NemotronMultilingualStreamingConfig config() const;
  platform::MLModelConfiguration mlConfiguration() const;

  // --- Statistics ---

  std::uint64_t prepNanos() const;
  std::uint64_t encNanos() const;
  std::uint64_t decNanos() const;
  std::int64_t chunkCount() const;
  std::int64_t vadSkipCount() const;
  std::int64_t specWindowsTotal() const;
  std::int64_t specWindowsAllBlank() const;
  std::int64_t specWindowsHitNonBlank() const;
  std::int64_t detectedBlankSpanCount() const;
  std::int64_t blankRescueCount() const;
  // What the last finish recorded; zeros and no language before the first.
  DecodeStats lastDecodeStats() const;

  // --- Audio ---

  // Converts to 16 kHz mono and buffers the samples; processes nothing. Throws the converter's
  // errors, appending nothing.
  void appendAudio(const platform::AVAudioPCMBuffer& buffer);
  // Converts as appendAudio does, then process(samples).
  std::string process(const platform::AVAudioPCMBuffer& audioBuffer);
  // Buffers 16 kHz mono samples and runs every whole chunk, each handed its successor when that
  // is whole too. Returns the empty string: text arrives through the partial callback,
  // getPartialTranscript and finish. Throws ASRError::notInitialized before anything is buffered
  // without models, the cancellation error before a chunk, and a chunk's error (that chunk
  // stays buffered and runs again at the next call).
  std::string process(const std::vector<float>& samples);
  // Ends the utterance: runs the waiting whole chunks, pads and runs the rest, closes an open
  // speech span, publishes the final partial, records the statistics and returns the text
  // (tidied when terminal punctuation is on). The stream's encoder and decoder state stay.
  std::string finish();
  std::pair<std::string, std::vector<TokenTiming>> finishWithTokenTimings();
  // The text decoded since the last finish or reset, untidied.
  std::string getPartialTranscript();
  std::vector<TokenTiming> getTokenTimings() const;
  // Trimmed, first character upper-cased, and a full stop ("。" for zh and ja) unless the text
  // already ends a sentence; text of only white space comes back unchanged.
  static std::string tidyTerminalPunctuation(const std::string& text, const std::optional<std::string>& language);

  // --- Streams ---

  // Starts a new stream on the loaded models: per-stream results cleared, bias match state and
  // streaming state fresh, seeded when the prefix is on. Settings and models stay. Never fails.
  void reset();
  // reset(), then releases every model, the tokenizer, the front ends, the state, prediction
  // options and step buffers. Never fails.
  void cleanup() noexcept;

  // --- Model files (static where they keep no state) ---

  // The compiled model for a pair of names in `directory`: the compiled one as it is, else the
  // package's copy compiled earlier beside it, else the package compiled now and moved beside
  // it (when a copy appeared meanwhile that one is used and ours dropped). A copy that cannot be
  // put beside the package is returned from its temporary place with a warning; the caller
  // removes it (ModelPackageLoader::removeCompiledCopy) once loaded. Throws
  // ASRError::processingFailed when neither exists, and the compiler's errors.
  std::filesystem::path locateModelBundle(const std::filesystem::path& directory, const std::string& compiled,
                                          const std::string& uncompiled);
  // The configuration models load with when the caller gives none.
  static platform::MLModelConfiguration defaultModelConfiguration();
  // Whether `encoder` keeps its state between predictions here: it declares states and this
  // system runs stateful encoders.
  static bool encoderKeepsState(const std::shared_ptr<platform::MLModel>& encoder);
  // `base`, or a configuration with only the compute units the variable `name` names (CPU,
  // CPU_ONLY, CPU_AND_GPU, ALL, CPU_AND_NE, any case); an unknown value is logged and ignored.
  static platform::MLModelConfiguration computeUnitOverride(const std::string& name,
                                                            const platform::MLModelConfiguration& base,
                                                            const AppLogger& logger);
  // Options backing each fixed-shape multi-array output of `model` except the loop-back ones
  // (LSTM state, encoder caches, mel cache); none without a model or a backed output.
  static std::shared_ptr<platform::MLPredictionOptions> makePredictionOptions(
      const std::shared_ptr<platform::MLModel>& model);

  // --- Process-wide settings, read from the environment once ---

  // SONARELLE_VAD_RMS_THRESHOLD strictly between 0 and 1, else 0 (gate off).
  static float vadRmsThreshold();
  static float parseVadRmsThreshold(const std::optional<std::string>& value);
  // SONARELLE_VAD_HANGOVER_CHUNKS a whole number ≥ 1, else 2.
  static std::int64_t vadHangoverChunks();
  static std::int64_t parseVadHangoverChunks(const std::optional<std::string>& value);
  // Off only when SONARELLE_DISABLE_BLANK_RESCUE is set to something other than 0, false or no.
  static bool blankRescueEnabled();
  static bool parseBlankRescueEnabled(const std::optional<std::string>& value);
  // SONARELLE_RESCUE_RMS_THRESHOLD as any number, else 0.0025.
  static float rescueRmsThreshold();
  static float parseRescueRmsThreshold(const std::optional<std::string>& value);
  // SONARELLE_BIAS_LOG set, non-empty, not "0" and not "false" in any case.
  static bool nemotronBiasLogEnabled();
  static bool parseBiasLogEnabled(const std::optional<std::string>& value);

  // --- Chunk buffers, stand-alone forms for work off the recogniser ---

  // The encoder's mel input [1, melFeatures, totalMelFrames]: the cache's frames from frame 0,
  // the chunk's from frame preEncodeCache (cut to fit), zeros elsewhere. Throws
  // ASRError::processingFailed for a cache or chunk that is not [1, ≥ melFeatures, F] of Float32
  // or Float16, and the array errors.
  static std::shared_ptr<platform::MLMultiArray> prependMelCachePure(
      const std::shared_ptr<platform::MLMultiArray>& melCache, const platform::MLMultiArray& chunkMel,
      int totalMelFrames, int melFeatures, int preEncodeCache);
  // The chunk's last min(F, preEncodeCache) frames as [1, melFeatures, k].
  static std::shared_ptr<platform::MLMultiArray> extractMelCachePure(const platform::MLMultiArray& chunkMel,
                                                                     int melFeatures, int preEncodeCache);

  // --- Partial publication ---

  // True when a scalar of `text` is a letter, mark or number of any script.
  static bool containsLexicalContent(const std::string& text);
  // The ids a partial may show while a span may still be re-decoded: all of them for an
  // overflowed span or one holding a lexical token, else those up to the tokens timed at or
  // before the span's start (pre-roll included), or `nextSpanStartFrame` without a span;
  // language tags in front of the cut are kept.
  static std::vector<int> partialPublicationTokenIds(const std::vector<int>& liveIds,
                                                     const std::vector<TokenTiming>& liveTimings,
                                                     const std::set<std::int64_t>& langTagTokenIds,
                                                     const std::optional<OpenSpan>& openSpan,
                                                     std::int64_t nextSpanStartFrame);

 private:
  friend struct StreamingNemotronMultilingualAsrManagerTesting;

  using Lock = std::unique_lock<std::mutex>;
  using ArrayPtr = std::shared_ptr<platform::MLMultiArray>;
  using ModelPtr = std::shared_ptr<platform::MLModel>;
  using OptionsPtr = std::shared_ptr<platform::MLPredictionOptions>;

  // Everything below runs under the processing lock and takes the state lock itself.

  // The seeding of applyForcedPrefixIfNeeded.
  void applyForcedPrefixLocked();
  // Seeds and logs a failure instead of throwing.
  void seedLoggingFailure();
  void resetLocked();
  // Fresh encoder caches (or state), mel cache, LSTM state, last token and rescue tracking.
  // Throws the array errors; fields set before a failure keep their new values.
  void resetStates();
  // The fresh caches, encoder state, mel cache and decoder state of resetStates alone.
  void resetStatesForRescue();
  void resetRescueState();
  // Locates and loads one model, removing a temporary compiled copy once it is loaded.
  ModelPtr loadBundle(const std::filesystem::path& directory, const std::string& name,
                      const platform::MLModelConfiguration& configuration);
  void loadOptionalAssets(const std::filesystem::path& directory);
  // K from the batched joint's "encoder_proj" input [1, K, 640] when K ≥ 1; else unchanged.
  void readBatchedJointK();
  // The K of a batched joint: the frames dimension of its encoder_proj input, when it declares one.
  static std::optional<int> batchedJointKOf(const platform::MLModel& model);
  // Under the state lock: the seven model fields, their prediction options, the tokenizer and the
  // encoder state.
  void releaseModelsLocked();
  // Output backings for each of the seven model fields, as it holds a model or not.
  void makeModelPredictionOptions();
  // The reusable single-step inputs for the current configuration; a token buffer that cannot
  // be made keeps the previous one, a frame buffer becomes empty.
  void makeStepBuffers();
  void warmupModels();
  void rebuildVocabularyBias();
  void loadLogitsStepDecoderForVocabulary();

  // The token the joint's logits (Float32 or Float16, [..., vocabulary]) pick, the bias applied.
  // Throws ASRError::processingFailed for other element types or no logits.
  int selectToken(const platform::MLMultiArray& logits);
  void traceBiasFlip(int plain, int picked, float plainLogit, float pickedLogit) const;

  // The silence gate of one chunk: true when the chunk is skipped (counted, the frame base
  // advanced), false when it is to be processed. Under the processing lock.
  bool applySilenceGate(std::span<const float> chunk, float threshold, std::int64_t hangoverChunks);
  ArrayPtr prependMelCache(const platform::MLMultiArray& chunkMel) const;
  ArrayPtr extractMelCache(const platform::MLMultiArray& chunkMel) const;
  // One encoder frame of "encoded" [1, D, T] into `buffer` (≥ D Float32 elements) or a new
  // [1, D, 1]. Throw ASRError::processingFailed for a source that is not rank 3 of Float32 or
  // Float16, a frame outside it or a buffer too small.
  void fillEncoderStep(platform::MLMultiArray& buffer, const platform::MLMultiArray& encoded, int timeIndex) const;
  ArrayPtr extractEncoderStep(const platform::MLMultiArray& encoded, int timeIndex) const;
  // One frame of "encoder_proj" [1, T, 640] into `buffer` or a new [1, 1, 640]; other widths
  // are refused before anything is read.
  void fillEncoderProjStep(platform::MLMultiArray& buffer, const platform::MLMultiArray& encoderProj,
                           int timeIndex) const;
  ArrayPtr extractEncoderProjStep(const platform::MLMultiArray& encoderProj, int timeIndex) const;
  // Step 0 of a decoder output [1, H, U] as [1, H, 1].
  ArrayPtr sliceDecoderOutput(const platform::MLMultiArray& decoderOutput) const;

  // Models, front end and a decode path are loaded.
  bool isReady() const;
  // process(samples)'s loop over the whole waiting chunks.
  void processWaitingChunks();

  // --- Chunk pipeline ---

  enum class DecodePath { b1, b2, b3, bare };
  // A chunk's decoding state; written to the recogniser only when the chunk commits.
  struct DecodeState {
    std::int32_t token;
    ArrayPtr hidden;
    ArrayPtr cell;
    std::vector<int> newTokens;
    std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer;
  };
  struct StepResult {
    int token = 0;
    ArrayPtr hidden;
    ArrayPtr cell;
  };

  // One chunk: gate, encoder (or the previous chunk's prefetch), the next chunk's prefetch
  // beside the decoding, decoding and commit. Throws ASRError::notInitialized without models,
  // ASRError::processingFailed for a missing output or decode path, and the model errors; a
  // failed chunk leaves the stream as before the call (a stateful encoder's state excepted).
  void processChunk(const std::vector<float>& chunk, const std::optional<std::vector<float>>& nextChunkSamples);
  void runFrameLoop(const platform::MLMultiArray& encoded, const ArrayPtr& encoderProj, int frames,
                    DecodeState& decode);
  // The one rule for which decoder models a step runs, for the frame loop and the drain alike.
  DecodePath chooseDecodePath(bool hasProjectionStep) const;
  StepResult runDecodeStep(DecodePath path, const DecodeState& decode, const ArrayPtr& encoderStep,
                           const ArrayPtr& projectionStep, bool noPrealloc);
  // Speculative blank decoding: one decoder step and one batched joint over K frames of the
  // projection; a window of blanks is skipped whole, a hit frame is drained step by step.
  void runSpeculativeBlankDecode(const platform::MLMultiArray& encoded, const platform::MLMultiArray& encoderProj,
                                 int frames, DecodeState& decode);
  // The token of one row of the batched logits, the bias applied.
  int scoreBatchedRow(const platform::MLMultiArray& logits, int row);
  // A drain step of the speculative path with the best single-step model loaded.
  StepResult runDrainStep(const DecodeState& decode, const ArrayPtr& encoderStep, const ArrayPtr& projectionStep);
  // Records an emitted token: the chunk's list, the accumulated ids, its timing, the state and
  // the language of the first tag.
  void emitToken(int token, int frameInChunk, DecodeState& decode, ArrayPtr hidden, ArrayPtr cell);
  void appendTokenTiming(int tokenId, int frameInChunk, const NemotronMultilingualTokenizer& tokenizer);
  static std::optional<std::string> tokenizerPiece(int tokenId, const NemotronMultilingualTokenizer& tokenizer);
  PartialCallback partialCallback() const;

  // --- Blank-span rescue ---

  // processChunk with span tracking while the rescue is active. `chunkCompleted` tells, after
  // an error, whether the chunk itself had completed (the error came from a rescue).
  void processChunkTracked(const std::vector<float>& chunk, const std::optional<std::vector<float>>& nextChunkSamples,
                           bool& chunkCompleted);
  void updateRescueSpans(const std::vector<float>& chunk, std::int64_t chunkStartFrame);
  // Closes the open span and re-decodes it when it held speech but no lexical token. A failed
  // re-decoding leaves the span open and due, for closePendingSpan.
  void closeSpanAndMaybeRescue();
  // Closes a span whose closing failed earlier.
  void closePendingSpan();
  // Decodes the span again from fresh state and inserts what it finds when that has letters or
  // digits; every live field it uses is put back, also on error.
  void rescueDecode(const std::vector<float>& span, std::int64_t spanStartFrame, std::int64_t spanEndFrame);

  // Publishes the decoded text to `callback` unless suppressed; while the blank rescue is active
  // held-back tokens stay out and a repeated text is not delivered again.
  void publishPartialTranscript(const PartialCallback& callback, bool isFinal);

  std::mutex processingMutex_;
  mutable std::mutex stateMutex_;

  // Fields, guarded by stateMutex_; those only processing operations write may be read under
  // the processing lock alone.
  const AppLogger logger_{"NemotronMultilingualStreaming"};
  std::optional<NemotronMelExtractor> melExtractor_;
  std::optional<NemotronMelExtractor> prefetchMelExtractor_;
  ModelPtr encoder_;
  ModelPtr decoder_;
  ModelPtr joint_;
  ModelPtr decoderJoint_;
  ModelPtr decoderJointArgmax_;
  ModelPtr decoderJointNoEncProj_;
  ModelPtr jointNoEncProjBatched_;
  int jointNoEncProjBatchedK_ = kDefaultBatchedJointK;
  const AudioConverter audioConverter_{16000};
  std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer_;
  NemotronMultilingualStreamingConfig config_;
  bool appendTerminalPunctuation_ = false;
  std::vector<float> audioBuffer_;
  std::size_t audioBufferOffset_ = 0;
  std::vector<int> accumulatedTokenIds_;
  std::vector<CustomVocabularyTerm> vocabularyTerms_;
  std::unique_ptr<NemotronVocabularyBias> vocabularyBias_;
  std::optional<std::filesystem::path> modelDirectory_;
  std::vector<TokenTiming> accumulatedTokenTimings_;
  std::int64_t absoluteFrameBase_ = 0;  // encoder frames (80 ms) before the current chunk
  std::vector<TokenTiming> lastFinishTokenTimings_;
  std::optional<std::string> firstDetectedLanguage_;
  ArrayPtr cacheChannel_;
  ArrayPtr cacheTime_;
  ArrayPtr cacheLen_;
  std::shared_ptr<platform::MLState> encoderState_;
  ArrayPtr melCache_;
  OptionsPtr encoderPredictionOptions_;
  OptionsPtr decoderPredictionOptions_;
  OptionsPtr jointPredictionOptions_;
  OptionsPtr decoderJointPredictionOptions_;
  OptionsPtr decoderJointArgmaxPredictionOptions_;
  OptionsPtr decoderJointNoEncProjPredictionOptions_;
  OptionsPtr jointNoEncProjBatchedPredictionOptions_;
  ArrayPtr encoderStepBuf_;        // Float32 [1, encoderDim, 1]
  ArrayPtr encoderProjStepBuf_;    // Float32 [1, 1, 640]
  ArrayPtr encProjBatchReusable_;  // Float32 [1, K, 640]
  ArrayPtr tokenInputBuf_;         // Int32 [1, 1]
  ArrayPtr tokenLenBuf_;           // Int32 [1], 1
  ArrayPtr prefetchedEncoded_;
  ArrayPtr prefetchedEncoderProj_;
  std::uint64_t prepNanos_ = 0;
  std::uint64_t encNanos_ = 0;
  std::uint64_t decNanos_ = 0;
  std::int64_t chunkCount_ = 0;
  std::int64_t vadSkipCount_ = 0;
  std::int64_t specWindowsTotal_ = 0;
  std::int64_t specWindowsAllBlank_ = 0;
  std::int64_t specWindowsHitNonBlank_ = 0;
  std::int64_t vadConsecutiveLowChunks_ = 0;
  std::int64_t rescueFrameCursor_ = 0;
  bool rescueSpanOpen_ = false;
  std::int64_t rescueSpanStartFrame_ = 0;
  std::int64_t rescueSpanLastSpeechFrame_ = 0;
  std::int64_t rescueSpanSpeechWindows_ = 0;
  std::int64_t rescueSpanPreRollFrames_ = 0;
  std::int64_t rescueSilentWindowRun_ = 0;
  std::vector<float> rescueSpanAudio_;
  bool rescueSpanOverflowed_ = false;
  std::vector<float> rescuePreRollTail_;
  bool inBlankRescue_ = false;
  std::int64_t detectedBlankSpanCount_ = 0;
  std::int64_t blankRescueCount_ = 0;
  ArrayPtr hState_;  // Float32 [decoderLayers, 1, decoderHidden]
  ArrayPtr cState_;
  std::int32_t lastToken_;
  std::int32_t currentPromptId_;
  std::optional<std::string> currentLanguageCode_;
  bool useForcedPrefix_ = false;
  PartialCallback partialCallback_;
  std::int64_t partialPublicationSuppressionDepth_ = 0;
  std::optional<std::string> lastDeliveredPartialText_;
  std::int64_t processedChunks_ = 0;
  std::int64_t lastFinishTokenCount_ = 0;
  std::optional<std::string> lastFinishDetectedLanguage_;
  std::int64_t lastFinishProcessedChunks_ = 0;
  platform::MLModelConfiguration mlConfiguration_;
};

}  // namespace sonarelle
