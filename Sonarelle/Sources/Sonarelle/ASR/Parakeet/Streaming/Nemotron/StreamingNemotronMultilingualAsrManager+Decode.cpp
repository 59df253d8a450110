// Token choice of the recogniser's decode steps: the custom vocabulary and its bias, the
// on-demand logits decoder it needs next to the argmax-only model, selectToken and the
// bias-flip trace.
#include <mutex>

#include "ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.h"
#include "Foundation/Environment.h"
#include "Foundation/FileManager.h"
#include "Foundation/NumberFormatting.h"
#include "Shared/DenseFloatValues.h"
#include "Shared/Download/DownloadError.h"

namespace sonarelle {

namespace {

using platform::MLMultiArrayDataType;

constexpr float kDefaultBoost = 4.5f;

// Logits are Float32 or Float16 (widened); no other element type is read as logits.
void checkLogits(const platform::MLMultiArray& logits) {
  const MLMultiArrayDataType type = logits.dataType();
  if (type != MLMultiArrayDataType::float32 && type != MLMultiArrayDataType::float16) {
    throw ASRError::processingFailed("Unsupported data type of logits: " + std::to_string(platform::rawValue(type)));
  }
  if (logits.count() < 1) throw ASRError::processingFailed("Empty logits");
}

}  // namespace

bool StreamingNemotronMultilingualAsrManager::parseBiasLogEnabled(const std::optional<std::string>& value) {
  if (!value || value->empty() || *value == "0") return false;
  std::string lowered = *value;
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lowered != "false";
}

bool StreamingNemotronMultilingualAsrManager::nemotronBiasLogEnabled() {
  static std::once_flag once;
  static bool enabled = false;
  std::call_once(once, [] { enabled = parseBiasLogEnabled(platform::environmentValue("SONARELLE_BIAS_LOG")); });
  return enabled;
}

void StreamingNemotronMultilingualAsrManager::setCustomVocabulary(std::vector<CustomVocabularyTerm> terms) {
  Lock processing(processingMutex_);
  {
    Lock state(stateMutex_);
    vocabularyTerms_ = std::move(terms);
  }
  rebuildVocabularyBias();
}

void StreamingNemotronMultilingualAsrManager::rebuildVocabularyBias() {
  if (vocabularyTerms_.empty() || !tokenizer_) {
    Lock state(stateMutex_);
    vocabularyBias_.reset();
    return;
  }
  const bool onlyArgmax = !decoderJointNoEncProj_ && decoderJointArgmax_ && !decoderJoint_ && (!decoder_ || !joint_);
  if (onlyArgmax) {
    loadLogitsStepDecoderForVocabulary();
    if (!decoderJoint_) {
      {
        Lock state(stateMutex_);
        vocabularyBias_.reset();
      }
      logger_.error(
          "Custom vocabulary requires a logits-producing step decoder, but only the fused-argmax "
          "(decoder_joint_argmax) asset is loaded. Vocabulary biasing is DISABLED. Ship the "
          "decoder_joint_noencproj or decoder_joint asset to enable it.");
      return;
    }
  }
  std::size_t heavy = 0;
  for (const CustomVocabularyTerm& term : vocabularyTerms_) {
    if (term.weight() && *term.weight() > NemotronVocabularyBias::kWeightCeiling) ++heavy;
  }
  if (heavy > 0) {
    logger_.warning("Custom vocabulary: " + std::to_string(heavy) +
                    " term(s) with weight > 6.0 use the 4.5 default instead (a weight that large is a CTC "
                    "rescoring value, not a per-token logit bonus)");
  }
  std::map<int, std::string> pieces;
  const auto& vocabulary = tokenizer_->base().vocabulary();
  for (std::int64_t id = 0; id < config_.vocabSize; ++id) {
    const auto found = vocabulary.find(id);
    if (found != vocabulary.end()) pieces.emplace(static_cast<int>(id), found->second);
  }
  std::unique_ptr<NemotronVocabularyBias> bias = NemotronVocabularyBias::make(vocabularyTerms_, pieces, kDefaultBoost);
  const bool built = bias != nullptr;
  {
    Lock state(stateMutex_);
    vocabularyBias_ = std::move(bias);
  }
  if (!built) {
    logger_.warning("Custom vocabulary: no usable terms after length/weight guards");
  } else if (!decoderJointNoEncProj_ && decoderJointArgmax_) {
    logger_.info(
        "Custom vocabulary active: preferring the logits-producing step decoder over the fused-argmax "
        "(decoder_joint_argmax) asset so emissions can be biased");
  }
}

void StreamingNemotronMultilingualAsrManager::loadLogitsStepDecoderForVocabulary() {
  if (decoderJoint_ || !modelDirectory_) return;
  const std::filesystem::path directory = *modelDirectory_;
  if (!platform::FileManager::fileExists(directory / "decoder_joint.mlmodelc") &&
      !platform::FileManager::fileExists(directory / "decoder_joint.mlpackage")) {
    return;
  }
  try {
    ModelPtr model = loadBundle(directory, "decoder_joint", mlConfiguration_);
    {
      Lock state(stateMutex_);
      decoderJoint_ = std::move(model);
    }
    logger_.info(
        "Loaded decoder_joint for custom vocabulary \u2014 the fused-argmax (B2) path exposes no logits, so "
        "biased decoding uses B1");
  } catch (const std::exception& error) {
    logger_.warning("Custom vocabulary: failed to load decoder_joint from " + directory.string() + ": " +
                    localizedDescriptionOf(error));
  }
}

int StreamingNemotronMultilingualAsrManager::selectToken(const platform::MLMultiArray& logits) {
  checkLogits(logits);
  // One row of logits per joint step: read in place when dense Float32, else gathered once.
  thread_local std::vector<float> scratch;
  const float* values = denseFloatValues(logits, scratch);
  const int n = logits.count();
  int plain = 0;
  float best = values[0];
  for (int i = 1; i < n; ++i) {
    if (values[i] > best) {
      best = values[i];
      plain = i;
    }
  }
  if (!vocabularyBias_) return plain;
  const std::vector<NemotronVocabularyBias::Candidate>& candidates = vocabularyBias_->candidates();
  if (candidates.empty()) return plain;
  int pick = plain;
  for (const NemotronVocabularyBias::Candidate& candidate : candidates) {
    if (candidate.tokenId < 0 || candidate.tokenId >= n) continue;
    const float boosted = values[candidate.tokenId] + candidate.boost;
    if (boosted > best) {
      pick = candidate.tokenId;
      best = boosted;
    }
  }
  if (pick != plain) traceBiasFlip(plain, pick, values[plain], values[pick]);
  return pick;
}

void StreamingNemotronMultilingualAsrManager::traceBiasFlip(int plain, int picked, float plainLogit,
                                                            float pickedLogit) const {
  if (!nemotronBiasLogEnabled()) return;
  const auto pieceOf = [&](int id) {
    const std::optional<std::string> piece = tokenizer_ ? tokenizer_->rawToken(id) : std::nullopt;
    return piece.value_or("?");
  };
  const std::string plainText = plain == config_.blankIdx ? std::string("<blank>") : pieceOf(plain);
  std::string line = "bias-flip: '";
  line.append(plainText).append("'(").append(platform::NumberFormatting::description(plainLogit));
  line.append(") -> '").append(pieceOf(picked)).append("'(");
  line.append(platform::NumberFormatting::description(pickedLogit)).append(")\n");
  try {
    AppLogger::writeToStandardError(line);
  } catch (const std::exception&) {
    // A trace that cannot be written is dropped; decoding goes on.
  }
}

}  // namespace sonarelle
