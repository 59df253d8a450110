// CoherePipeline is the Cohere recogniser: it turns 16 kHz mono samples into text with an
// encoder and a one-token-per-call decoder whose sixteen key/value caches live outside the model.
//
// Life cycle:
//   1. Make the front end (CohereMelSpectrogram) and the pipeline that owns it.
//   2. loadModels reads the encoder, one decoder variant and the vocabulary from directories the
//      caller names (nothing is downloaded) into a LoadedModels record.
//   3. transcribe handles one window of up to 35 s; transcribeLong cuts longer audio into 35 s
//      windows that overlap by 5 s, decodes each on its own and joins the token streams at their
//      longest common run. Both take the LoadedModels record with every call.
//
// Threading: the pipeline is an actor. Its operations hold its mutex and release it around every
// model load and prediction, so calls on one pipeline interleave at those points. It keeps no
// state that changes (the front end is set once; caches, masks and tokens belong to each call),
// so interleaved calls give the same results as calls one after another. loadModels and the
// other static operations touch no pipeline.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ASR/Cohere/CohereAsrConfig.h"
#include "ASR/Cohere/CohereMelSpectrogram.h"
#include "ModelRuntime/MLFeatureDescription.h"
#include "ModelRuntime/MLModel.h"
#include "ModelRuntime/MLModelConfiguration.h"
#include "ModelRuntime/MLMultiArray.h"
#include "ModelRuntime/MLMultiArrayDataType.h"
#include "Shared/AppLogger.h"

namespace sonarelle {

class CoherePipeline {
 public:
  // ---------------------------------------------------------------------------------------------
  // Model set
  // ---------------------------------------------------------------------------------------------

  // The three cache-external decoders. A variant with a static self mask takes an attention mask
  // as long as its whole cache at every step; v1 takes one that grows by a position per step.
  class DecoderVariant {
   public:
    enum Case : std::uint8_t { v3, v2, v1 };

    constexpr DecoderVariant(Case value) : value_(value) {}
    constexpr operator Case() const { return value_; }
    static constexpr std::array<DecoderVariant, 3> allCases() { return {v3, v2, v1}; }

    // "cohere_decoder_cache_external_v3.mlmodelc", "…_v2.mlmodelc" or
    // "cohere_decoder_cache_external.mlmodelc".
    std::string_view compiledFileName() const;
    bool usesStaticSelfMask() const { return value_ != v1; }
    // The case name as messages write it: "v3", "v2" or "v1".
    std::string_view name() const;

   private:
    Case value_;
  };

  // Token id to token piece. "▁" marks a word boundary, a piece beginning "<|" is a special
  // token, and "<0xNN>" stands for one byte.
  using Vocabulary = std::unordered_map<std::int64_t, std::string>;

  // Everything a transcription needs of the models; an immutable value the caller passes to each
  // call.
  struct LoadedModels {
    std::shared_ptr<platform::MLModel> encoder;
    std::shared_ptr<platform::MLModel> decoder;
    Vocabulary vocabulary;
    DecoderVariant decoderVariant = DecoderVariant::v3;
    int cacheLength = 0;  // slots of each key/value cache
    // Element type of the caches and masks.
    platform::MLMultiArrayDataType cacheDataType = platform::MLMultiArrayDataType::float16;
    platform::MLComputeUnits encoderComputeUnits = platform::MLComputeUnits::cpuAndNeuralEngine;
    platform::MLComputeUnits decoderComputeUnits = platform::MLComputeUnits::cpuAndNeuralEngine;
  };

  static constexpr platform::MLComputeUnits defaultEncoderComputeUnits =
      platform::MLComputeUnits::cpuAndNeuralEngine;
  static constexpr platform::MLComputeUnits defaultDecoderComputeUnits =
      platform::MLComputeUnits::cpuAndNeuralEngine;

  // loadModels loads "cohere_encoder.mlmodelc" from `encoderDir`, the variant's decoder from
  // `decoderDir` and "vocab.json" from `vocabDir` (they may be one directory). The encoder and
  // decoder take `encoderComputeUnits` and `decoderComputeUnits`, each defaulting to
  // `computeUnits`, which defaults to cpuAndNeuralEngine.
  // Throws CohereAsrError: modelNotFound when nothing exists at the decoder path (before the
  // encoder is touched; no other variant is tried) or the vocabulary is not an object of strings;
  // decodingFailed when the decoder's caches or static mask do not fit (probeCacheLength).
  // Load, read and JSON errors pass through unchanged.
  static LoadedModels loadModels(const std::filesystem::path& encoderDir,
                                 const std::filesystem::path& decoderDir,
                                 const std::filesystem::path& vocabDir,
                                 DecoderVariant decoderVariant,
                                 std::optional<platform::MLComputeUnits> computeUnits = std::nullopt,
                                 std::optional<platform::MLComputeUnits> encoderComputeUnits = std::nullopt,
                                 std::optional<platform::MLComputeUnits> decoderComputeUnits = std::nullopt);

  // describe is the short name of compute units: "cpu-only", "cpu-gpu", "all", "cpu-ane", and
  // "unknown" for any other raw value.
  static std::string describe(platform::MLComputeUnits units);

  // probeCacheLength reads the cache length from the decoder's declared inputs: the largest
  // extent of dimension 2 of the rank-4 "k_cache_0"; for v3 and v2 the last dimension of
  // "attention_mask" must admit exactly that length. `path` only goes into messages.
  // Throws CohereAsrError (decodingFailed) when "k_cache_0" is missing or not a rank-4 array,
  // when the length is below 1, or when a static mask is missing or of another length.
  static int probeCacheLength(const platform::MLModel& decoder, DecoderVariant variant,
                              const std::filesystem::path& path);

  // maxExtent is the largest size an input admits in `dimension`: the largest of the enumerated
  // shapes that have the dimension, the upper end of a range, else shape[dimension]; 0 for a
  // negative dimension or one past the rank. `shapeConstraint` may be null.
  static int maxExtent(const std::vector<int>& shape,
                       const platform::MLMultiArrayShapeConstraint* shapeConstraint, int dimension);

  // ---------------------------------------------------------------------------------------------
  // Decoding helpers (the greedy loop itself is private)
  // ---------------------------------------------------------------------------------------------

  // buildCrossAttentionMask is [1, 1, 1, encoderSeqLen] of `dtype`: 0 for the first
  // `encoderValid` encoder frames, −10000 for the rest. Array errors pass through.
  static std::shared_ptr<platform::MLMultiArray> buildCrossAttentionMask(
      int encoderSeqLen, int encoderValid, platform::MLMultiArrayDataType dtype);
  // buildSelfAttentionMask is, with `useStatic`, [1, 1, 1, length] with 0 at positions 0 … step
  // and −10000 after; without it [1, 1, 1, step + 1] of zeros. Array errors pass through.
  static std::shared_ptr<platform::MLMultiArray> buildSelfAttentionMask(
      int step, int length, bool useStatic, platform::MLMultiArrayDataType dtype);
  // zeroFill sets every element to 0: a dense array in one block, anything else element-wise.
  static void zeroFill(platform::MLMultiArray& array);
  // copyLogitsFloat32 returns all elements in row-major order as single-precision values. Throws
  // CohereAsrError::decodingFailed naming the shape when the strides reach past the storage.
  static std::vector<float> copyLogitsFloat32(const platform::MLMultiArray& array);
  // applyRepetitionPenalty divides the non-negative score of every distinct history id by
  // `penalty` and multiplies a negative one by it; nothing for a penalty of exactly 1. Ids
  // outside the scores are ignored.
  static void applyRepetitionPenalty(std::vector<float>& scores, const std::vector<int>& history,
                                     float penalty);
  // applyNoRepeatNgram gives −1e9 to every id that would complete an n-gram the history already
  // holds (n = 1: every id of the history); nothing for n < 1.
  static void applyNoRepeatNgram(std::vector<float>& scores, const std::vector<int>& history,
                                 int n);
  // parseByteFallback reads "<0xNN>" (two hexadecimal digits, either case) as the byte NN;
  // nothing for any other piece.
  static std::optional<std::uint8_t> parseByteFallback(std::string_view piece);
  // convertTokensToText joins the pieces of `ids`, skipping ids up to 4, unknown ids, empty
  // pieces and specials ("<|…"); runs of byte pieces are decoded as UTF-8 (U+FFFD for what is
  // not), "▁" becomes a space, and spaces and tabs are trimmed from both ends.
  static std::string convertTokensToText(const std::vector<int>& ids, const Vocabulary& vocabulary);

  // ---------------------------------------------------------------------------------------------
  // Transcription
  // ---------------------------------------------------------------------------------------------

  struct TranscriptionResult {
    std::string text;
    // The generated ids (merged over windows for long audio), the end-of-sequence id excluded.
    std::vector<int> tokenIds;
    double encoderSeconds = 0;  // wall clock in encoder calls, summed over windows
    double decoderSeconds = 0;  // wall clock in decoding, summed over windows
    double totalSeconds = 0;    // wall clock of the whole call
    // Windows whose decoding stopped at the step limit instead of the end-of-sequence token.
    int cappedWindows = 0;
  };

  // Takes the front end the pipeline uses for every call (non-null).
  explicit CoherePipeline(std::unique_ptr<CohereMelSpectrogram> mel);
  ~CoherePipeline();
  CoherePipeline(const CoherePipeline&) = delete;
  CoherePipeline& operator=(const CoherePipeline&) = delete;

  const CohereMelSpectrogram& melExtractor() const { return *melExtractor_; }

  // transcribe decodes the first 35 s of `audio` (16 kHz mono); anything later is not
  // transcribed (transcribeLong is the long path). `maxNewTokens` caps the generated ids (absent:
  // as many as the cache allows; below 0: none); `repetitionPenalty` 1 and `noRepeatNgram` below 1
  // switch those off.
  // Throws CohereAsrError: invalidInput for fewer than 160 samples ("Audio too short to extract
  // mel features") or a front end of fewer than 128 mel rows; encodingFailed for an encoder
  // output without "hidden_states" of rank 2 or more; decodingFailed for decoder outputs without
  // logits or updated caches. Model and array errors pass through unchanged.
  TranscriptionResult transcribe(std::span<const float> audio, const LoadedModels& models,
                                 CohereAsrConfig::Language language,
                                 std::optional<int> maxNewTokens, float repetitionPenalty,
                                 int noRepeatNgram);

  // transcribeLong is transcribe for audio of any length: up to 35 s as one window, longer audio
  // in windows of 560,000 samples every 480,000. A failure in any window fails the call.
  TranscriptionResult transcribeLong(std::span<const float> audio, const LoadedModels& models,
                                     CohereAsrConfig::Language language,
                                     std::optional<int> maxNewTokens, float repetitionPenalty,
                                     int noRepeatNgram);

  // encoderValidFrames is max(1, min(encoderSeqLen, ⌈featureLength · encoderFrames / melFrames⌉)),
  // the division in double precision.
  static int encoderValidFrames(int featureLength, int encoderSeqLen, int melFrames,
                                int encoderFrames);

  // mergeTokenStreams joins two windows' ids at the longest run the last `windowTokens` ids of
  // `prefix` and the first `windowTokens` of `suffix` share, keeping the run once, when it is at
  // least `minMatch` long and what it drops of both fits in `windowTokens`; otherwise it
  // concatenates. Of equal runs the one ending later in the prefix wins.
  static std::vector<int> mergeTokenStreams(const std::vector<int>& prefix,
                                            const std::vector<int>& suffix, int windowTokens,
                                            int minMatch);

 private:
  using Lock = std::unique_lock<std::mutex>;

  struct DecodeOutput {
    std::vector<int> tokenIds;  // never holds the end-of-sequence id
    bool hitLimit = false;      // stopped at the step limit, not at end of sequence
  };

  struct WindowResult {
    DecodeOutput decoded;
    double encoderSeconds = 0;
    double decoderSeconds = 0;
  };

  WindowResult transcribeWindow(std::span<const float> audio, const LoadedModels& models,
                                CohereAsrConfig::Language language,
                                std::optional<int> maxNewTokens, float repetitionPenalty,
                                int noRepeatNgram, Lock& lock);

  // "input_features" [1, 128, 3500] Float32 and "feature_length" [1] Int32 → the
  // "hidden_states" array [1, E, …] and the encoder frames that hold audio.
  std::pair<std::shared_ptr<platform::MLMultiArray>, int> runEncoder(
      const std::vector<std::vector<float>>& paddedMel, int featureLength,
      platform::MLModel& encoder, Lock& lock);

  // The greedy loop over the ten prompt ids and then the decoder's choices, one decoder call
  // per step, carrying the sixteen caches from each call's outputs to the next call's inputs.
  DecodeOutput decodeCacheExternal(const std::shared_ptr<platform::MLMultiArray>& encoderHidden,
                                   int encoderValidFrames, CohereAsrConfig::Language language,
                                   int maxNewTokens, float repetitionPenalty, int noRepeatNgram,
                                   platform::MLModel& decoder, int cacheLength,
                                   platform::MLMultiArrayDataType cacheDType,
                                   bool useStaticSelfMask, Lock& lock);

  static Vocabulary loadVocabulary(const std::filesystem::path& vocabDir);

  // The one logger of the pipeline's operations, category "CoherePipeline".
  static const AppLogger& logger();

  std::unique_ptr<CohereMelSpectrogram> melExtractor_;
  std::mutex mutex_;
};

}  // namespace sonarelle

template <>
struct std::hash<sonarelle::CoherePipeline::DecoderVariant> {
  std::size_t operator()(sonarelle::CoherePipeline::DecoderVariant variant) const noexcept {
    return std::hash<int>()(static_cast<int>(variant));
  }
};
