// CohereAsrConfig holds what every part of the Cohere recogniser shares: the audio and model
// dimensions the pipeline is built for, the front-end values of the encoder, the ids of the
// special tokens, and the fourteen languages with the ten-token decoder prompt of each. It is a
// namespace of constants and pure functions; nothing here has state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace sonarelle::CohereAsrConfig {

inline constexpr int sampleRate = 16000;          // Hz, of all audio given to the recogniser
inline constexpr float maxAudioSeconds = 35.0f;   // one window
inline constexpr int maxSamples = 560000;         // one window; longer audio is windowed
inline constexpr float chunkOverlapSeconds = 5.0f;
inline constexpr float chunkHopSeconds = maxAudioSeconds - chunkOverlapSeconds;  // 30 s
inline constexpr int vocabSize = 16384;
inline constexpr int encoderHiddenSize = 1280;
inline constexpr int decoderHiddenSize = 1024;
inline constexpr int numEncoderLayers = 48;
inline constexpr int numDecoderLayers = 8;  // one key and one value cache each
inline constexpr int numDecoderHeads = 8;   // dimension 1 of every cache
inline constexpr int headDim = 128;         // dimension 3 of every cache
// A typical decoder sequence length; decoding reads the real one from the loaded decoder.
inline constexpr int maxSeqLen = 108;
inline constexpr int numMelBins = 128;  // rows of the encoder input

// Front-end values of the Cohere encoder.
namespace MelSpec {
inline constexpr int nFFT = 512;
inline constexpr int hopLength = 160;  // samples (10 ms)
inline constexpr int nMels = 128;
inline constexpr float fMin = 0.0f;     // Hz
inline constexpr float fMax = 8000.0f;  // Hz
inline constexpr float preemphasis = 0.97f;
}  // namespace MelSpec

// Token ids with a fixed meaning.
namespace SpecialTokens {
inline constexpr int unkToken = 0;
inline constexpr int noSpeechToken = 1;
inline constexpr int padToken = 2;
inline constexpr int eosToken = 3;  // greedy decoding stops when it is chosen
inline constexpr int startToken = 4;
inline constexpr int startOfContext = 7;
inline constexpr int emoUndefined = 16;
inline constexpr int pnc = 5;
inline constexpr int noitn = 9;
inline constexpr int notimestamp = 11;
inline constexpr int nodiarize = 13;
inline constexpr int wordBoundary = 13764;
}  // namespace SpecialTokens

// A language the recogniser transcribes; its raw value is the two-letter code.
class Language {
 public:
  enum Case : std::uint8_t {
    english,
    french,
    german,
    spanish,
    italian,
    portuguese,
    dutch,
    polish,
    greek,
    arabic,
    japanese,
    chinese,
    vietnamese,
    korean,
  };

  // The length of every prompt.
  static constexpr std::size_t promptLength = 10;

  constexpr Language(Case value) : value_(value) {}
  constexpr operator Case() const { return value_; }

  // The fourteen languages in the order of the cases.
  static constexpr std::array<Language, 14> allCases() {
    return {english, french, german,  spanish,  italian, portuguese, dutch,
            polish,  greek,  arabic,  japanese, chinese, vietnamese, korean};
  }
  // The language whose code is exactly `rawValue` (case-sensitive): "el" is greek, "EN" and ""
  // are none.
  static std::optional<Language> fromRawValue(std::string_view rawValue);

  std::string_view rawValue() const;
  std::string_view englishName() const;
  // The id of the language token in the vocabulary.
  int tokenId() const;
  // A new ten-id prompt: word boundary, start of context, start, undefined emotion, the language
  // token twice, punctuation, no normalisation, no timestamps, no diarization.
  std::vector<int> promptSequence() const;

 private:
  Case value_;
};

}  // namespace sonarelle::CohereAsrConfig

// Languages hash by their code.
template <>
struct std::hash<sonarelle::CohereAsrConfig::Language> {
  std::size_t operator()(sonarelle::CohereAsrConfig::Language language) const noexcept {
    return std::hash<std::string_view>()(language.rawValue());
  }
};
