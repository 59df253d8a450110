/*
 * Runs a clip through preprocessor, encoder and greedy CTC decoding, then splits the raw text into
 * tags and plain text. transcribeDetailed drives the steps in order and both transcribe overloads
 * go through it. The encoder lengths and tag candidates are worked out once in the constructor and
 * only read afterwards. The count of valid logits rows travels with the logits from runEncoder to
 * decodeRaw, so padding rows are not decoded.
 */
#include "ASR/SenseVoice/SenseVoiceManager.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "ASR/Parakeet/AsrTypes.h"
#include "ASR/Parakeet/SlidingWindow/CTC/CtcDecoding.h"
#include "ASR/SenseVoice/SenseVoiceConfig.h"
#include "ASR/Shared/FeatureFrames.h"
#include "ASR/Shared/LogitsArgmax.h"
#include "Foundation/RegularExpression.h"
#include "Foundation/URL.h"
#include "Foundation/UnicodeText.h"
#include "ModelRuntime/MLDictionaryFeatureProvider.h"
#include "ModelRuntime/MLFeatureValue.h"
#include "ModelRuntime/MLModel.h"
#include "ModelRuntime/MLMultiArray.h"
#include "Shared/AppLogger.h"
#include "Shared/AudioConverter.h"
#include "Shared/MLModelOperations.h"
#include "Shared/ModelOutputReader.h"
#include "Shared/MLMultiArrayOperations.h"

namespace sonarelle {

namespace {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

const AppLogger& logger() {
  static const AppLogger instance("SenseVoiceManager");
  return instance;
}

// The tag pieces of a raw text, with the tag name captured.
const platform::RegularExpression& tagWithName() {
  static const platform::RegularExpression expression("<\\|([^|]*)\\|>");
  return expression;
}
const platform::RegularExpression& tagPiece() {
  static const platform::RegularExpression expression("<\\|[^|]*\\|>");
  return expression;
}

constexpr std::array<std::string_view, 6> kLanguageTags = {"zh", "en", "yue", "ja", "ko", "nospeech"};

std::vector<int> bucketList() {
  return {SenseVoiceConfig::buckets.begin(), SenseVoiceConfig::buckets.end()};
}

// Matching works on UTF-16, so the text is converted first. Group 1 is the name between the bars,
// and tags keep their order in the text: "<|en|><|HAPPY|>hi" gives "en", "HAPPY".
std::vector<std::string> tagsOf(const std::string& raw) {
  const std::u16string text = platform::UnicodeText::utf16(raw);
  std::vector<std::string> tags;
  for (const auto& match : tagWithName().matches(std::u16string_view(text))) {
    tags.push_back(platform::RegularExpression::substring(text, match.range(1)));
  }
  return tags;
}

// The first known language tag wins wherever it stands: "HAPPY", "en" gives "en". Without one the
// first tag is returned as it is, so the result need not be a language; no tags give none.
std::optional<std::string> languageOf(const std::vector<std::string>& tags) {
  for (const std::string& tag : tags) {
    if (std::find(kLanguageTags.begin(), kLanguageTags.end(), tag) != kLanguageTags.end()) return tag;
  }
  if (tags.empty()) return std::nullopt;
  return tags.front();
}

}  // namespace

// Members initialise in the order of their declaration, with models_ first. The later initialisers
// must read models_, because the parameter has been moved from by then.
SenseVoiceManager::SenseVoiceManager(SenseVoiceModels models, std::int32_t language,
                                     std::int32_t textNorm)
    : models_(std::move(models)),
      language_(language),
      textNorm_(textNorm),
      tagCandidates_(models_.vocabulary),
      encoderFrameCounts_(acceptedFrameCounts(*models_.encoder)) {}

std::shared_ptr<SenseVoiceManager> SenseVoiceManager::load(
    SenseVoiceEncoderPrecision precision, const DownloadProgressHandler& progressHandler) {
  return std::make_shared<SenseVoiceManager>(
      SenseVoiceModels::downloadAndLoad(precision, progressHandler),
      SenseVoiceConfig::defaultLanguage, SenseVoiceConfig::defaultTextNorm);
}

// A missing or unconstrained "speech" input falls back to the fixed buckets, so the result is
// never empty.
std::vector<int> SenseVoiceManager::acceptedFrameCounts(const platform::MLModel& encoder) {
  const auto& inputs = encoder.modelDescription().inputDescriptionsByName;
  const auto speech = inputs.find("speech");
  if (speech == inputs.end() || !speech->second.multiArrayConstraint) return bucketList();
  const platform::MLMultiArrayConstraint& constraint = *speech->second.multiArrayConstraint;

  std::vector<std::vector<int>> shapes;
  switch (constraint.shapeConstraint.type) {
    case platform::MLMultiArrayShapeConstraintType::unspecified:
      shapes.push_back(constraint.shape);
      break;
    case platform::MLMultiArrayShapeConstraintType::enumerated:
      shapes = constraint.shapeConstraint.enumeratedShapes;
      break;
    default:
      return bucketList();
  }
  std::vector<int> counts;
  for (const auto& shape : shapes) {
    // The input is laid out as batch, frames, features, which makes dimension 1 the frame count.
    if (shape.size() == 3 && shape[1] >= 1) counts.push_back(shape[1]);
  }
  // runEncoder takes the first length that fits and treats the last as the longest, so the order
  // matters; unique also needs equal counts side by side.
  std::sort(counts.begin(), counts.end());
  counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
  if (counts.empty()) return bucketList();
  return counts;
}

// The scale is applied on the way into the model: a sample of 0.5 goes in as 16384.
std::shared_ptr<MLMultiArray> SenseVoiceManager::runPreprocessor(const std::vector<float>& audio) {
  return FeatureFrames::fromPreprocessor(*models_.preprocessor, audio, SenseVoiceConfig::waveformScale,
                                         SenseVoiceConfig::featureDim, "SenseVoice");
}

// With the default buckets, 300 frames run in an array of length 512, speech_lengths says 300 and
// validRows is 304. A clip of 2000 frames is cut to 1800 and gives 1804 valid rows.
SenseVoiceManager::EncoderOutput SenseVoiceManager::runEncoder(const MLMultiArray& features) {
  int frames = features.shape()[1];
  const int maxLength = encoderFrameCounts_.empty() ? SenseVoiceConfig::maxFrames
                                                    : encoderFrameCounts_.back();
  if (frames > maxLength) {
    logger().warning("Audio exceeds max length; truncating " + std::to_string(frames) + " → " +
                     std::to_string(maxLength) + " frames");
    frames = maxLength;
  }
  // Relies on the ascending order to find the tightest length. The cut above has already brought
  // frames down to the longest one.
  const auto fits = std::find_if(encoderFrameCounts_.begin(), encoderFrameCounts_.end(),
                                 [&](int length) { return length >= frames; });
  const int length = fits == encoderFrameCounts_.end() ? maxLength : *fits;

  auto speech = MLMultiArray::make({1, length, SenseVoiceConfig::featureDim},
                                   MLMultiArrayDataType::float32);
  FeatureFrames::copyLeading(features, frames, SenseVoiceConfig::featureDim,
                             static_cast<float*>(speech->dataPointer()));
  // speech_lengths carries the real frame count, not the padded length, so the encoder can tell
  // audio from padding.
  const platform::MLDictionaryFeatureProvider input({
      {"speech", platform::MLFeatureValue(speech)},
      {"speech_lengths", platform::MLFeatureValue(int32Scalar(frames))},
      {"language", platform::MLFeatureValue(int32Scalar(language_))},
      {"textnorm", platform::MLFeatureValue(int32Scalar(textNorm_))},
  });
  auto output = models_.encoder->prediction(input);
  auto logits = multiArrayFeature(*output, "ctc_logits");
  if (!logits) throw ASRError::processingFailed("SenseVoice encoder produced no `ctc_logits`");
  // The query rows come ahead of the audio rows, so they have to be added or the last four audio
  // rows would be lost.
  return {logits, frames + SenseVoiceConfig::numQueryTokens};
}

// Collapses repeats before dropping blanks, as CTC requires: ids 7 7 0 7 keep 7 7, since the blank
// separates two real occurrences.
std::string SenseVoiceManager::decodeRaw(const MLMultiArray& logits, int validFrames) const {
  const std::vector<int> ids = LogitsArgmax::argmaxPerFrame(logits, validFrames);
  std::vector<int> kept;
  int previous = -1;
  for (int id : ids) {
    if (id != SenseVoiceConfig::blankId && id != previous) kept.push_back(id);
    // Updated for blanks and repeats too; updating it only for kept ids would merge equal tokens
    // with a blank between them.
    previous = id;
  }
  return decodeCtcTokenIds(kept, models_.vocabulary);
}

SenseVoiceTranscription SenseVoiceManager::transcribeDetailed(const std::vector<float>& audio) {
  // The transcribe overloads leave locking to this method. mutex_ is not recursive, so a caller
  // must not already hold it.
  std::lock_guard lock(mutex_);
  const auto features = runPreprocessor(audio);
  const EncoderOutput encoded = runEncoder(*features);
  const std::string raw = decodeRaw(*encoded.logits, encoded.validRows);

  SenseVoiceTranscription transcription;
  transcription.tags = tagsOf(raw);
  // Tags are removed before trimming, so that spaces next to a leading or trailing tag go as well:
  // "<|en|> hello" becomes "hello".
  transcription.text = platform::UnicodeText::trimmingCharacters(
      tagPiece().replacingMatches(raw, ""), platform::UnicodeText::CharacterSet::whitespaces);
  transcription.language = languageOf(transcription.tags);

  const auto rows = LogitsArgmax::leadingRows(*encoded.logits, SenseVoiceConfig::numQueryTokens);
  // Row 0 is scored for language, row 1 for emotion and row 2 for event. With fewer than three
  // rows the scores keep their defaults, while text and tags are still returned.
  if (rows.size() >= 3) {
    transcription.scores.language = SenseVoiceTagScoring::score(rows[0], tagCandidates_.language);
    transcription.scores.emotion = SenseVoiceTagScoring::score(rows[1], tagCandidates_.emotion);
    transcription.scores.event = SenseVoiceTagScoring::score(rows[2], tagCandidates_.event);
  }
  return transcription;
}

std::string SenseVoiceManager::transcribe(const std::vector<float>& audio) {
  return transcribeDetailed(audio).text;
}

// The file is converted before the lock is taken, so a slow conversion does not hold up other
// calls on this manager.
std::string SenseVoiceManager::transcribe(const platform::URL& audioURL) {
  const std::vector<float> audio =
      AudioConverter(static_cast<double>(SenseVoiceConfig::sampleRate), false).resampleAudioFile(audioURL);
  return transcribeDetailed(audio).text;
}

}  // namespace sonarelle
