/*
 * Copies, serialises and summarises the recognition records, groups token pieces into words, and
 * turns error kinds into sentences. The encode and decode of a record are hand-written mirrors, so
 * a new field has to go into both under the same key. Nested lists pass through encodeArray and
 * decodeArrayIfPresent, which call the element's own encode or decode. The writer is handed on
 * straight after its key, so what the callee writes becomes that key's value.
 */
#include "ASR/Parakeet/AsrTypes.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "Foundation/JSONCoding.h"
#include "Foundation/JSONWriter.h"
#include "Foundation/NumberFormatting.h"
#include "Foundation/UnicodeText.h"

namespace sonarelle {

using platform::jsonNumber;
using platform::JSONObjectDecoder;
using platform::JSONWriter;

namespace {

constexpr const char* kWordBoundary = "\u2581";

template <class Record>
void encodeArray(JSONWriter& writer, const std::vector<Record>& records) {
  writer.beginArray();
  for (const Record& record : records) record.encode(writer);
  writer.endArray();
}

void encodeStrings(JSONWriter& writer, const std::vector<std::string>& strings) {
  writer.beginArray();
  for (const std::string& s : strings) writer.string(s);
  writer.endArray();
}

// A missing key gives no value but an empty array gives an empty vector, so the two stay apart. An
// element that fails to decode throws out of the loop, and the records read so far are dropped.
template <class Record>
std::optional<std::vector<Record>> decodeArrayIfPresent(const JSONObjectDecoder& object,
                                                        std::string_view key) {
  const auto elements = object.decodeObjectArrayIfPresent(key);
  if (!elements) return std::nullopt;
  std::vector<Record> records;
  for (const JSONObjectDecoder& element : *elements) records.push_back(Record::decode(element));
  return records;
}

// The range is tested on the 64-bit value before narrowing: 2147483647 passes, 2147483648 throws.
// Casting first would turn the latter into a negative number instead of an error.
int decodeInt32(const JSONObjectDecoder& object, std::string_view key) {
  const std::int64_t value = object.decodeInt(key);
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
    throw platform::DecodingError(platform::DecodingError::Kind::dataCorrupted,
                                  "Number does not fit an integer for key " + std::string(key));
  }
  return static_cast<int>(value);
}

// Matches the whole piece, so "<unk>" is skipped but "▁<unk>" is kept as text.
bool isSkippedPiece(const std::string& text) {
  return text.empty() || text == "<blank>" || text == "<pad>" || text == "<unk>";
}

bool startsWord(const std::string& text) {
  return text.starts_with(kWordBoundary) || text.starts_with(' ');
}

}  // namespace

// --- ASRConfig ---

ASRConfig::ASRConfig(int sampleRate, TdtConfig tdtConfig, int encoderHiddenSize,
                     int parallelChunkConcurrency, bool streamingEnabled, int streamingThreshold,
                     std::optional<bool> melChunkContext, bool dualDecodeArbitration,
                     bool seamGapRepair, double seamGapRepairMinGapSeconds,
                     bool seamTimingRealignment)
    : sampleRate_(sampleRate),
      tdtConfig_(std::move(tdtConfig)),
      encoderHiddenSize_(encoderHiddenSize),
      parallelChunkConcurrency_(std::max(1, parallelChunkConcurrency)),
      streamingEnabled_(streamingEnabled),
      streamingThreshold_(streamingThreshold),
      melChunkContextOverride_(melChunkContext),
      dualDecodeArbitration_(dualDecodeArbitration),
      seamGapRepair_(seamGapRepair),
      // The larger of the two, NaN losing: fmax returns the other operand.
      seamGapRepairMinGapSeconds_(std::fmax(seamGapRepairMinGapSeconds, 0.5)),
      seamTimingRealignment_(seamTimingRealignment) {}

const ASRConfig& ASRConfig::default_() {
  static const ASRConfig config;
  return config;
}

// Changes a copy instead of calling the constructor again, so a field added later is carried over
// without touching this method.
ASRConfig ASRConfig::withTdtConfig(TdtConfig tdtConfig) const {
  ASRConfig copy = *this;
  copy.tdtConfig_ = std::move(tdtConfig);
  return copy;
}

ASRConfig ASRConfig::withEncoderHiddenSize(int encoderHiddenSize) const {
  ASRConfig copy = *this;
  copy.encoderHiddenSize_ = encoderHiddenSize;
  return copy;
}

// --- TokenTiming, WordTiming ---

void TokenTiming::encode(JSONWriter& writer) const {
  writer.beginObject();
  writer.key("token").string(token);
  writer.key("tokenId").number(std::to_string(tokenId));
  writer.key("startTime").number(jsonNumber(startTime));
  writer.key("endTime").number(jsonNumber(endTime));
  writer.key("confidence").number(jsonNumber(confidence));
  writer.endObject();
}

TokenTiming TokenTiming::decode(const JSONObjectDecoder& object) {
  // The initialiser is positional: swapping the two times would still compile and silently
  // exchange them, so the order must follow the declaration of TokenTiming.
  return TokenTiming{object.decodeString("token"), decodeInt32(object, "tokenId"),
                     object.decodeDouble("startTime"), object.decodeDouble("endTime"),
                     object.decodeFloat("confidence")};
}

void WordTiming::encode(JSONWriter& writer) const {
  writer.beginObject();
  writer.key("word").string(word);
  writer.key("startTime").number(jsonNumber(startTime));
  writer.key("endTime").number(jsonNumber(endTime));
  writer.endObject();
}

WordTiming WordTiming::decode(const JSONObjectDecoder& object) {
  return WordTiming{object.decodeString("word"), object.decodeDouble("startTime"),
                    object.decodeDouble("endTime")};
}

// --- ASRPerformanceMetrics ---

std::string ASRPerformanceMetrics::summary() const {
  using platform::NumberFormatting::formatFixed;
  // Each literal appended below first closes the previous line with its unit and then opens the
  // next, so a figure put in between must take over its predecessor's unit. A total of 1.5 is
  // appended as "1.500" and gets its "s" from the literal that starts the RTFx line.
  std::string text = "Performance Metrics:\n- Preprocessor: " + formatFixed(preprocessorTime, 3);
  text += "s\n- Encoder: " + formatFixed(encoderTime, 3);
  text += "s\n- Decoder: " + formatFixed(decoderTime, 3);
  text += "s\n- Total: " + formatFixed(totalProcessingTime, 3);
  text += "s\n- RTFx: " + formatFixed(rtfx, 1);
  text += "x real-time\n- Peak Memory: " + formatFixed(peakMemoryMB, 1);
  text += " MB\n- GPU Utilization: ";
  text += gpuUtilization ? formatFixed(*gpuUtilization, 1) + "%" : "N/A";
  return text;
}

void ASRPerformanceMetrics::encode(JSONWriter& writer) const {
  writer.beginObject();
  writer.key("preprocessorTime").number(jsonNumber(preprocessorTime));
  writer.key("encoderTime").number(jsonNumber(encoderTime));
  writer.key("decoderTime").number(jsonNumber(decoderTime));
  writer.key("totalProcessingTime").number(jsonNumber(totalProcessingTime));
  writer.key("rtfx").number(jsonNumber(rtfx));
  writer.key("peakMemoryMB").number(jsonNumber(peakMemoryMB));
  if (gpuUtilization) writer.key("gpuUtilization").number(jsonNumber(*gpuUtilization));
  writer.endObject();
}

ASRPerformanceMetrics ASRPerformanceMetrics::decode(const JSONObjectDecoder& object) {
  return ASRPerformanceMetrics{object.decodeDouble("preprocessorTime"),
                               object.decodeDouble("encoderTime"),
                               object.decodeDouble("decoderTime"),
                               object.decodeDouble("totalProcessingTime"),
                               object.decodeFloat("rtfx"),
                               object.decodeFloat("peakMemoryMB"),
                               object.decodeFloatIfPresent("gpuUtilization")};
}

// --- ASRResult ---

float ASRResult::rtfx() const {
  // For example, 30 seconds of audio handled in 1.5 seconds give 20. Narrowing comes before
  // dividing, so a processing time too small for a float, such as 1e-50, counts as zero.
  return static_cast<float>(duration) / static_cast<float>(processingTime);
}

ASRResult ASRResult::withRescoring(std::string text, std::optional<std::vector<std::string>> detected,
                                   std::optional<std::vector<std::string>> applied,
                                   std::optional<std::vector<RescoringResult>> replacements) const {
  // Starting from a full copy carries over the token timings too, which go on describing the
  // recognised pieces and not the new text. The three lists are overwritten even by an empty
  // optional: passing none clears an earlier list instead of keeping it.
  ASRResult copy = *this;
  copy.text = std::move(text);
  copy.ctcDetectedTerms = std::move(detected);
  copy.ctcAppliedTerms = std::move(applied);
  copy.ctcReplacements = std::move(replacements);
  return copy;
}

void ASRResult::encode(JSONWriter& writer) const {
  writer.beginObject();
  writer.key("text").string(text);
  writer.key("confidence").number(jsonNumber(confidence));
  writer.key("duration").number(jsonNumber(duration));
  writer.key("processingTime").number(jsonNumber(processingTime));
  if (tokenTimings) encodeArray(writer.key("tokenTimings"), *tokenTimings);
  if (performanceMetrics) performanceMetrics->encode(writer.key("performanceMetrics"));
  if (ctcDetectedTerms) encodeStrings(writer.key("ctcDetectedTerms"), *ctcDetectedTerms);
  if (ctcAppliedTerms) encodeStrings(writer.key("ctcAppliedTerms"), *ctcAppliedTerms);
  if (ctcReplacements) encodeArray(writer.key("ctcReplacements"), *ctcReplacements);
  writer.endObject();
}

ASRResult ASRResult::decode(const JSONObjectDecoder& object) {
  ASRResult result;
  result.text = object.decodeString("text");
  result.confidence = object.decodeFloat("confidence");
  result.duration = object.decodeDouble("duration");
  result.processingTime = object.decodeDouble("processingTime");
  result.tokenTimings = decodeArrayIfPresent<TokenTiming>(object, "tokenTimings");
  // The metrics object as a whole may be missing, but once present its required figures must be
  // there too, or decoding the entire result fails.
  if (const auto metrics = object.decodeObjectIfPresent("performanceMetrics")) {
    result.performanceMetrics = ASRPerformanceMetrics::decode(*metrics);
  }
  result.ctcDetectedTerms = object.decodeStringArrayIfPresent("ctcDetectedTerms");
  result.ctcAppliedTerms = object.decodeStringArrayIfPresent("ctcAppliedTerms");
  result.ctcReplacements = decodeArrayIfPresent<RescoringResult>(object, "ctcReplacements");
  return result;
}

// --- Word timings ---

std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& tokens) {
  // One word is open at a time, held in current, start and end. With "▁Hel" 0.0–0.2, "lo" 0.2–0.4
  // and "▁yes" 0.5–0.8, the first piece opens "Hel", the second extends it and moves end to 0.4,
  // and the third pushes "Hello" 0.0–0.4 before opening "yes", which the closing flush pushes as
  // 0.5–0.8.
  std::vector<WordTiming> words;
  std::string current;
  double start = 0;
  double end = 0;
  // Does not reset current: inside the loop all three variables are overwritten right after the
  // call. Before the first word current is empty, so nothing is pushed.
  auto flush = [&] {
    std::string word = platform::UnicodeText::trimmingCharacters(
        current, platform::UnicodeText::CharacterSet::whitespaces);
    if (!word.empty()) words.push_back(WordTiming{std::move(word), start, end});
  };
  for (const TokenTiming& token : tokens) {
    // Skipping leaves the open word untouched: "▁a", "<blank>", "b" still becomes "ab", ending
    // with "b".
    if (isSkippedPiece(token.token)) continue;
    const bool opensWord = startsWord(token.token);
    // An empty current means no open word, which also happens after a lone "▁". Given "▁" at 1.0
    // and "Hi" at 1.2, "Hi" falls through and starts the word itself, so the word starts at 1.2
    // and not 1.0.
    if (!opensWord && !current.empty()) {
      current += token.token;
      end = token.endTime;
      continue;
    }
    flush();
    if (opensWord) {
      // startsWord has established that there is a first character, so front() has an element. Its
      // size counts bytes, 3 for "▁" in UTF-8 and 1 for a space, so "▁wor" and " wor" both leave
      // "wor".
      const std::size_t firstCharacter = platform::UnicodeText::characters(token.token).front().size();
      current = token.token.substr(firstCharacter);
    } else {
      current = token.token;
    }
    start = token.startTime;
    end = token.endTime;
  }
  // No later piece pushes the last word, so it would be lost without this call. With no tokens it
  // adds nothing.
  flush();
  return words;
}

// --- ASRError ---

ASRError::ASRError(Kind kind, std::string message, std::optional<platform::URL> fileURL,
                   std::shared_ptr<const platform::Error> error)
    : Error("Sonarelle.ASRError", static_cast<long>(kind), {}, std::move(error)),
      kind_(kind),
      message_(std::move(message)),
      fileURL_(std::move(fileURL)) {}

ASRError::ASRError(Kind kind) : ASRError(kind, {}, std::nullopt, nullptr) {}

ASRError ASRError::processingFailed(std::string message) {
  return ASRError(Kind::processingFailed, std::move(message), std::nullopt, nullptr);
}

ASRError ASRError::unsupportedPlatform(std::string message) {
  return ASRError(Kind::unsupportedPlatform, std::move(message), std::nullopt, nullptr);
}

ASRError ASRError::streamingConversionFailed(std::shared_ptr<const platform::Error> error) {
  return ASRError(Kind::streamingConversionFailed, {}, std::nullopt, std::move(error));
}

ASRError ASRError::fileAccessFailed(platform::URL fileURL,
                                    std::shared_ptr<const platform::Error> error) {
  return ASRError(Kind::fileAccessFailed, {}, std::move(fileURL), std::move(error));
}

ASRError ASRError::encoderInstantiationFailed(std::string message) {
  return ASRError(Kind::encoderInstantiationFailed, std::move(message), std::nullopt, nullptr);
}

std::string ASRError::errorDescription() const {
  // Worked out before the switch because two kinds append it. Without an underlying error it is
  // empty and the sentence ends after the colon.
  const std::string underlying = underlyingError() ? underlyingError()->localizedDescription() : "";
  switch (kind_) {
    case Kind::processingFailed: return "ASR processing failed: " + message_;
    case Kind::unsupportedPlatform: return message_;
    case Kind::streamingConversionFailed: return "Streaming audio conversion failed: " + underlying;
    case Kind::fileAccessFailed:
      return "Failed to access audio file at " + fileURL_->path() + ": " + underlying;
    case Kind::encoderInstantiationFailed:
      return "Encoder ANE program failed to instantiate: " + message_;
    case Kind::notInitialized: return "AsrManager not initialized. Call initialize() first.";
    case Kind::invalidAudioData:
      return "Invalid audio data provided. Must be at least 300ms of 16kHz audio.";
    case Kind::modelLoadFailed: return "Failed to load Parakeet CoreML models.";
    case Kind::modelCompilationFailed:
      return "CoreML model compilation failed after recovery attempts.";
  }
  // Every declared kind returns above. With no default label, a compiler can warn when a kind is
  // added without a sentence here.
  return {};
}

// Builds an ASRError and not the base class, so a copy held as platform::Error keeps its kind,
// message and description.
std::shared_ptr<const platform::Error> ASRError::clone() const {
  return std::make_shared<ASRError>(*this);
}

}  // namespace sonarelle
