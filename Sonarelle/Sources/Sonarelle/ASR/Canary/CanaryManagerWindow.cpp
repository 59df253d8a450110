// The window decoder of CanaryManager: one window through the four models, greedy decoding, and
// token ids to text.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "ASR/Canary/CanaryConfig.h"
#include "ASR/Canary/CanaryManager.h"
#include "ASR/Parakeet/AsrTypes.h"
#include "Foundation/RegularExpression.h"
#include "Foundation/UnicodeText.h"
#include "ModelRuntime/MLDictionaryFeatureProvider.h"
#include "ModelRuntime/MLFeatureValue.h"
#include "ModelRuntime/MLModel.h"
#include "ModelRuntime/MLMultiArray.h"
#include "Shared/AppLogger.h"
#include "Shared/MLModelOperations.h"
#include "Shared/MLMultiArrayOperations.h"
#include "Shared/ModelOutputReader.h"
#include "Shared/StringUtils.h"

namespace sonarelle {

namespace {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

const AppLogger& logger() {
  static const AppLogger instance("CanaryManager");
  return instance;
}

// Looks up a named output and turns a missing one into an error naming both the model and the
// output, so callers can use the result without a null check.
std::shared_ptr<MLMultiArray> required(const platform::MLFeatureProvider& output, const std::string& name,
                                       const std::string& model) {
  auto array = multiArrayFeature(output, name);
  if (!array) throw ASRError::processingFailed("Canary " + model + " produced no `" + name + "`");
  return array;
}

ASRError badShape(const std::string& model, const std::string& name, const MLMultiArray& array) {
  return ASRError::processingFailed("Canary " + model + " output `" + name + "` has shape " +
                                    bracketedShape(array.shape()));
}

// Element 0 of a length output, saturated into Int32 (NaN gives 0).
std::int32_t lengthValue(const MLMultiArray& array, const std::string& model, const std::string& name) {
  if (array.count() < 1) throw badShape(model, name, array);
  const double value = array[0];
  // NaN has to be caught before the clamp: comparisons with it are false, so clamp would pass it
  // through, and casting it to an integer is undefined. The clamp guards the cast in the same way
  // for large values; 1e12 becomes 2147483647.
  if (std::isnan(value)) return 0;
  return static_cast<std::int32_t>(std::clamp(value, static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                                              static_cast<double>(std::numeric_limits<std::int32_t>::max())));
}

// The output checked by the reader, or the model's own shape error.
ModelOutputReader readerOf(const MLMultiArray& array, const std::string& model, const std::string& name) {
  ModelOutputReader reader(array, 3);
  // A wrong rank is reported with the actual shape; other refusals use the reader's own wording.
  if (reader.fault() == ModelOutputReader::Fault::rank) throw badShape(model, name, array);
  if (!reader.readable()) throw ASRError::processingFailed(reader.refusal("Canary " + model + " output `" + name + "`"));
  return reader;
}

// Matches markers such as `<|en|>`. No `|` may stand between the bars, so one match can't run on
// into the next marker.
const platform::RegularExpression& specialTokens() {
  static const platform::RegularExpression expression("<\\|[^|]*\\|>");
  return expression;
}

}  // namespace

struct CanaryManager::Preprocessed {
  std::shared_ptr<MLMultiArray> processed;
  std::int32_t length = 0;
};

struct CanaryManager::Encoded {
  std::shared_ptr<MLMultiArray> encoder;
  // This default stands when the encoder gives no `encoder_length`; all frames then count as
  // valid.
  std::int32_t length = CanaryConfig::encoderFrames;
};

// Built once per window and read unchanged by each decoding step; only the token arrays change
// between steps.
struct CanaryManager::DecoderContext {
  std::shared_ptr<MLMultiArray> embeddings;  // [1, 188, 1024]
  std::shared_ptr<MLMultiArray> mask;        // [1, 188]
};

// Scans the logits as one flat run, whatever their rank. The comparison is strict, so ties go to
// the lowest index: 1.0, 3.0, 3.0 gives 1. NaN never wins, and if nothing exceeds the starting
// value the result is 0.
int CanaryManager::argmax(const MLMultiArray& array) {
  const ModelOutputReader reader(array, 1, ModelOutputReader::anyRank);
  if (!reader.readable()) throw ASRError::processingFailed(reader.refusal("Canary projection output `logits`"));
  std::vector<float> scratch;
  const float* values = reader.all(scratch);
  float best = -std::numeric_limits<float>::max();
  int index = 0;
  for (int i = 0; i < array.count(); ++i) {
    if (values[i] > best) {
      best = values[i];
      index = i;
    }
  }
  return index;
}

// Reads the sequence length from the last dimension of `input_ids`: a shape of [1, 256] gives 256.
// The configured step limit is used when the input, its constraint or its shape is absent.
int CanaryManager::decoderLength(const platform::MLModel& decoder) {
  const auto& inputs = decoder.modelDescription().inputDescriptionsByName;
  const auto found = inputs.find("input_ids");
  if (found == inputs.end() || !found->second.multiArrayConstraint) return CanaryConfig::maxDecoderSteps;
  const auto& shape = found->second.multiArrayConstraint->shape;
  if (shape.empty()) return CanaryConfig::maxDecoderSteps;
  return shape.back();
}

CanaryManager::Preprocessed CanaryManager::runPreprocessor(std::span<const float> audio) {
  std::size_t n = audio.size();
  // Samples past the window are dropped, not carried over, so longer audio has to be split before
  // it gets here.
  if (n > static_cast<std::size_t>(CanaryConfig::maxSamples)) {
    std::string line = "Audio ";
    line.append(std::to_string(n)).append(" samples > 15 s window; truncating to ");
    logger().warning(line.append(std::to_string(CanaryConfig::maxSamples)));
    n = CanaryConfig::maxSamples;
  }
  auto signal = MLMultiArray::make({1, CanaryConfig::maxSamples}, MLMultiArrayDataType::float32);
  float* samples = static_cast<float*>(signal->dataPointer());
  // The model input has a fixed size, so short audio is followed by zeros and `audio_length`
  // carries the real count. The copy is skipped for an empty span, whose data pointer may be null.
  std::fill(samples, samples + CanaryConfig::maxSamples, 0.0f);
  if (n > 0) std::memcpy(samples, audio.data(), n * sizeof(float));
  const platform::MLDictionaryFeatureProvider input({
      {"audio_signal", platform::MLFeatureValue(signal)},
      {"audio_length", platform::MLFeatureValue(int32Scalar(static_cast<std::int32_t>(n)))},
  });
  const auto output = models_.preprocessor->prediction(input);
  auto processed = multiArrayFeature(*output, "processed");
  auto length = multiArrayFeature(*output, "processed_length");
  if (!processed || !length) throw ASRError::processingFailed("Canary preprocessor produced no `processed`");
  return {std::move(processed), lengthValue(*length, "preprocessor", "processed_length")};
}

CanaryManager::Encoded CanaryManager::runEncoder(const Preprocessed& mel) {
  const platform::MLDictionaryFeatureProvider input({
      {"features", platform::MLFeatureValue(mel.processed)},
      {"features_length", platform::MLFeatureValue(int32Scalar(mel.length))},
  });
  const auto output = models_.encoder->prediction(input);
  Encoded encoded;
  encoded.encoder = required(*output, "encoder", "encoder");
  const auto& shape = encoded.encoder->shape();
  // The limits are minimums. makeDecoderContext takes encoderHidden by encoderFrames values from
  // this array, so a smaller one must stop here, while any surplus is ignored.
  if (shape.size() != 3 || shape[1] < CanaryConfig::encoderHidden || shape[2] < CanaryConfig::encoderFrames) {
    throw badShape("encoder", "encoder", *encoded.encoder);
  }
  if (auto length = multiArrayFeature(*output, "encoder_length")) {
    encoded.length = lengthValue(*length, "encoder", "encoder_length");
  }
  return encoded;
}

CanaryManager::DecoderContext CanaryManager::makeDecoderContext(const Encoded& encoded) const {
  constexpr int frames = CanaryConfig::encoderFrames, hidden = CanaryConfig::encoderHidden;
  DecoderContext context;
  context.embeddings = MLMultiArray::make({1, frames, hidden}, MLMultiArrayDataType::float32);
  context.mask = MLMultiArray::make({1, frames}, MLMultiArrayDataType::float32);
  const ModelOutputReader encoder = readerOf(*encoded.encoder, "encoder", "encoder");
  float* embeddings = static_cast<float*>(context.embeddings->dataPointer());
  for (int t = 0; t < frames; ++t) {
    // The encoder output is ordered [1, hidden, frames] and the decoder wants [1, frames, hidden],
    // so each line along axis 1 becomes one contiguous row. With 1024 values a row, frame 2 starts
    // at offset 2048.
    encoder.copyLine({0, 0, t}, 1, hidden, embeddings + static_cast<std::ptrdiff_t>(t) * hidden);
  }
  // At least one frame stays unmasked, and a length beyond the buffer is cut to it: 0 gives 1, and
  // 300 gives 188.
  const int valid = std::clamp<std::int32_t>(encoded.length, 1, frames);
  float* mask = static_cast<float*>(context.mask->dataPointer());
  for (int t = 0; t < frames; ++t) mask[t] = t < valid ? 1.0f : 0.0f;
  return context;
}

std::vector<int> CanaryManager::greedyDecode(const DecoderContext& context) {
  const int length = decoderLength(*models_.decoder);
  const int promptLength = static_cast<int>(prompt_.size());
  // A prompt that fills the sequence leaves no slot for a new token, so the result is empty and
  // the decoder doesn't run.
  if (promptLength >= length) return {};
  auto ids = MLMultiArray::make({1, length}, MLMultiArrayDataType::int32);
  auto mask = MLMultiArray::make({1, length}, MLMultiArrayDataType::float32);
  auto* idValues = static_cast<std::int32_t*>(ids->dataPointer());
  float* maskValues = static_cast<float*>(mask->dataPointer());
  std::fill(idValues, idValues + length, 0);
  std::fill(maskValues, maskValues + length, 0.0f);
  std::copy(prompt_.begin(), prompt_.end(), idValues);
  std::fill(maskValues, maskValues + promptLength, 1.0f);
  auto hidden = MLMultiArray::make({1, CanaryConfig::encoderHidden}, MLMultiArrayDataType::float32);
  // Both providers are built once, before the loop. The loop then writes new ids, mask values and
  // hidden states through raw pointers into the same arrays, and the next prediction depends on
  // seeing those writes.
  const platform::MLDictionaryFeatureProvider decoderInput({
      {"input_ids", platform::MLFeatureValue(ids)},
      {"decoder_mask", platform::MLFeatureValue(mask)},
      {"encoder_embeddings", platform::MLFeatureValue(context.embeddings)},
      {"encoder_mask", platform::MLFeatureValue(context.mask)},
  });
  const platform::MLDictionaryFeatureProvider projectionInput({{"hidden", platform::MLFeatureValue(hidden)}});

  std::vector<int> tokens;
  // Each step runs the decoder over the full sequence again, as no cache is passed between steps.
  // With a prompt of 10 ids and a length of 256, the first token goes to position 10 and at most
  // 246 are produced.
  for (int pos = promptLength; pos < length; ++pos) {
    const auto decoded = models_.decoder->prediction(decoderInput);
    const auto states = required(*decoded, "decoder", "decoder");
    const auto& shape = states->shape();
    if (shape.size() != 3 || shape[1] < length || shape[2] < CanaryConfig::encoderHidden) {
      throw badShape("decoder", "decoder", *states);
    }
    // The state at position pos - 1, the last one filled, predicts the token for pos. The first
    // step therefore reads the row of the last prompt id.
    readerOf(*states, "decoder", "decoder")
        .copyLine({0, pos - 1, 0}, 2, CanaryConfig::encoderHidden, static_cast<float*>(hidden->dataPointer()));
    const auto projected = models_.projection->prediction(projectionInput);
    const auto logits = required(*projected, "logits", "projection");
    if (logits->count() < 1) throw badShape("projection", "logits", *logits);
    const int token = argmax(*logits);
    // The end token stops the loop before it is stored, so it never appears in the returned ids.
    if (token == CanaryConfig::eosId) break;
    tokens.push_back(token);
    idValues[pos] = token;
    maskValues[pos] = 1.0f;
  }
  return tokens;
}

// Runs the stages in their fixed order, each consuming the result of the one before. An error in
// any stage leaves the window without a partial result.
std::vector<int> CanaryManager::transcribeWindow(std::span<const float> audio) {
  const Preprocessed mel = runPreprocessor(audio);
  const Encoded encoded = runEncoder(mel);
  const DecoderContext context = makeDecoderContext(encoded);
  return greedyDecode(context);
}

std::string CanaryManager::detokenize(const std::vector<int>& ids) const {
  std::string text;
  for (int id : ids) {
    // An id without a piece in the vocabulary is skipped silently.
    if (auto piece = models_.tokenizer->piece(id)) text += *piece;
  }
  text = StringUtils::wordMarkersAsSpaces(text);
  text = platform::UnicodeText::trimmingCharacters(text, platform::UnicodeText::CharacterSet::whitespaces);
  // Removing a marker can expose a space that the first trim couldn't reach: `<|en|> hello`
  // becomes ` hello`, hence the second trim.
  text = specialTokens().replacingMatches(text, "");
  return platform::UnicodeText::trimmingCharacters(text, platform::UnicodeText::CharacterSet::whitespaces);
}

}  // namespace sonarelle
