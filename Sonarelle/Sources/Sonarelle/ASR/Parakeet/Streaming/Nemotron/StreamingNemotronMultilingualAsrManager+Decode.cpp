// Token choice of the recogniser's decode steps: the custom vocabulary and its bias, the
// on-demand logits decoder it needs next to the argmax-only model, selectToken and the
// bias-flip trace.
#include <mutex>

#include "ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.h"
#include "Foundation/Environment.h"
#include "Foundation/FileManager.h"
#include "Foundation/NumberFormatting.h"
#include "ModelRuntime/MLDictionaryFeatureProvider.h"
#include "ModelRuntime/MLFeatureValue.h"
#include "Shared/DenseFloatValues.h"
#include "Shared/Download/DownloadError.h"
#include "Shared/MLModelOperations.h"
#include "Shared/ModelOutputReader.h"

namespace sonarelle {

namespace {

using platform::MLMultiArrayDataType;

// Passed to NemotronVocabularyBias::make as the default boost. The warning in
// rebuildVocabularyBias spells out 4.5 in its text, so the two must change together.
constexpr float kDefaultBoost = 4.5f;

// Logits are Float32 or Float16 (widened); no other element type is read as logits.
void checkLogits(const platform::MLMultiArray& logits) {
  const MLMultiArrayDataType type = logits.dataType();
  if (type != MLMultiArrayDataType::float32 && type != MLMultiArrayDataType::float16) {
    throw ASRError::processingFailed("Unsupported data type of logits: " + std::to_string(platform::rawValue(type)));
  }
  // selectToken reads element 0 before its loop, so an empty array has to be refused here.
  if (logits.count() < 1) throw ASRError::processingFailed("Empty logits");
}

bool floatOrHalf(const platform::MLMultiArray& array) {
  return array.dataType() == MLMultiArrayDataType::float32 || array.dataType() == MLMultiArrayDataType::float16;
}

// A reusable array is overwritten in place and returned itself, so the value of the previous step
// is lost; the shape matters just when a new array has to be made.
std::shared_ptr<platform::MLMultiArray> tokenArray(const std::shared_ptr<platform::MLMultiArray>& reusable,
                                                   std::vector<int> shape, std::int32_t value) {
  auto array = reusable ? reusable : platform::MLMultiArray::make(std::move(shape), MLMultiArrayDataType::int32);
  static_cast<std::int32_t*>(array->dataPointer())[0] = value;
  return array;
}

std::shared_ptr<platform::MLFeatureProvider> predictWith(platform::MLModel& model,
                                                        const platform::MLDictionaryFeatureProvider& input,
                                                        const std::shared_ptr<platform::MLPredictionOptions>& options) {
  // Options may be null, in which case the model runs with default ones.
  if (options) return model.predictionAsync(input, *options);
  return model.predictionAsync(input, platform::MLPredictionOptions());
}

}  // namespace

// Unset, empty, "0" and "false" in any letter case mean off. Any other text means on, including
// "no".
bool StreamingNemotronMultilingualAsrManager::parseBiasLogEnabled(const std::optional<std::string>& value) {
  if (!value || value->empty() || *value == "0") return false;
  std::string lowered = *value;
  // The cast to unsigned char is required because tolower is undefined for negative char values,
  // which non-ASCII bytes can be.
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lowered != "false";
}

// The variable is read once per process, so a token flip costs no environment lookup.
bool StreamingNemotronMultilingualAsrManager::nemotronBiasLogEnabled() {
  static std::once_flag once;
  static bool enabled = false;
  std::call_once(once, [] { enabled = parseBiasLogEnabled(platform::environmentValue("SONARELLE_BIAS_LOG")); });
  return enabled;
}

void StreamingNemotronMultilingualAsrManager::setCustomVocabulary(std::vector<CustomVocabularyTerm> terms) {
  // Held across both steps, so that whoever takes this lock sees the new terms together with the
  // bias built from them. stateMutex_ is taken separately for each short write.
  Lock processing(processingMutex_);
  {
    Lock state(stateMutex_);
    vocabularyTerms_ = std::move(terms);
  }
  rebuildVocabularyBias();
}

void StreamingNemotronMultilingualAsrManager::rebuildVocabularyBias() {
  // Without terms or a tokenizer no bias can be built, and the old one is cleared so that it
  // cannot go on steering token choice.
  if (vocabularyTerms_.empty() || !tokenizer_) {
    Lock state(stateMutex_);
    vocabularyBias_.reset();
    return;
  }
  // True when the argmax model is loaded and every source of logits is absent: the noencproj
  // model, decoder_joint, and the separate decoder and joint, which count only as a pair. A
  // decoder without its joint therefore still leaves this true.
  const bool onlyArgmax = !decoderJointNoEncProj_ && decoderJointArgmax_ && !decoderJoint_ && (!decoder_ || !joint_);
  if (onlyArgmax) {
    loadLogitsStepDecoderForVocabulary();
    // The load reports failure just by leaving decoderJoint_ null, hence the second look. Any
    // earlier bias is dropped, because the argmax model returns a finished token id and leaves
    // nothing to boost.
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
  // Counted for the warning alone; the heavy terms stay in the list handed to make.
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
  // Ids are limited to vocabSize, and ids without a piece are left out rather than entered as
  // empty text.
  for (std::int64_t id = 0; id < config_.vocabSize; ++id) {
    const auto found = vocabulary.find(id);
    if (found != vocabulary.end()) pieces.emplace(static_cast<int>(id), found->second);
  }
  // Built before the lock is taken, so that readers of the state do not wait for the construction.
  std::unique_ptr<NemotronVocabularyBias> bias = NemotronVocabularyBias::make(vocabularyTerms_, pieces, kDefaultBoost);
  // Must be recorded before the move below, which leaves bias null in either case.
  const bool built = bias != nullptr;
  {
    Lock state(stateMutex_);
    // A null result is stored as well, so a list without usable terms also removes the previous
    // bias.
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

// Tries to supply the logits model that biasing needs. An existing model, an unknown directory or
// an absent asset ends it quietly, and a load error is logged instead of thrown, so setting a
// vocabulary does not fail for that reason. The caller tells the outcome from decoderJoint_.
void StreamingNemotronMultilingualAsrManager::loadLogitsStepDecoderForVocabulary() {
  if (decoderJoint_ || !modelDirectory_) return;
  const std::filesystem::path directory = *modelDirectory_;
  if (!platform::FileManager::fileExists(directory / "decoder_joint.mlmodelc") &&
      !platform::FileManager::fileExists(directory / "decoder_joint.mlpackage")) {
    return;
  }
  try {
    // The load runs without stateMutex_; the lock is taken just to publish the finished model.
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

// Finds the plain argmax first, then lets each vocabulary candidate compete with its boost added.
// The plain winner is kept separately so that a changed choice can be traced.
int StreamingNemotronMultilingualAsrManager::selectToken(const platform::MLMultiArray& logits) {
  checkLogits(logits);
  // One row of logits per joint step: read in place when dense Float32, else gathered once.
  thread_local std::vector<float> scratch;
  const float* values = denseFloatValues(logits, scratch);
  const int n = logits.count();
  int plain = 0;
  float best = values[0];
  for (int i = 1; i < n; ++i) {
    // The strict comparison settles ties in favour of the lowest id.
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
    // Ids outside this row of logits are passed over, since they would index past its end.
    if (candidate.tokenId < 0 || candidate.tokenId >= n) continue;
    const float boosted = values[candidate.tokenId] + candidate.boost;
    // The bar rises to each boosted score that wins. If id 7 leads with 10.0, candidate 12 at 6.0
    // with boost 4.5 reaches 10.5 and takes over; candidate 15 at 6.5 with boost 3.0 reaches 9.5
    // and loses. If the plain winner is itself a candidate, its boost raises the bar for those
    // after it.
    if (boosted > best) {
      pick = candidate.tokenId;
      best = boosted;
    }
  }
  // The trace receives the raw logits without boosts, so the picked value is normally the lower of
  // the two.
  if (pick != plain) traceBiasFlip(plain, pick, values[plain], values[pick]);
  return pick;
}

void StreamingNemotronMultilingualAsrManager::traceBiasFlip(int plain, int picked, float plainLogit,
                                                            float pickedLogit) const {
  // Checked first so that no text is built while tracing is off.
  if (!nemotronBiasLogEnabled()) return;
  const auto pieceOf = [&](int id) {
    // A missing tokenizer or an id without a piece prints as "?".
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

// --- Speculative blank decoding ---

int StreamingNemotronMultilingualAsrManager::scoreBatchedRow(const platform::MLMultiArray& logits, int row) {
  // Accepts four or more axes: axis 1 selects the frame row, axis 3 runs over the vocabulary, and
  // the others stay at index 0.
  const ModelOutputReader reader(logits, 4, ModelOutputReader::anyRank, ModelOutputReader::floats);
  if (!reader.readable()) throw ASRError::processingFailed(reader.refusal("joint_noencproj_batched output `logits`"));
  const int vocabulary = logits.shape()[3];
  std::vector<int> start(logits.shape().size(), 0);
  start[1] = row;
  thread_local std::vector<float> scratch;
  const std::span<const float> scores = reader.line(start, 3, scratch);
  // A blank id past the row (a refused vocabulary) scores as the lowest float, like an unread row.
  const auto score = [&](int v) {
    return v >= 0 && v < vocabulary ? scores[static_cast<std::size_t>(v)] : -3.4028235e38f;
  };
  // Starts from blank, so an empty row, or one with no score above the lowest float, counts as
  // blank. selectToken starts from id 0 instead.
  int plain = config_.blankIdx;
  float best = -3.4028235e38f;
  for (int v = 0; v < vocabulary; ++v) {
    const float value = score(v);
    if (value > best) {
      best = value;
      plain = v;
    }
  }
  if (!vocabularyBias_) return plain;
  int pick = plain;
  // Applies the same boost and strict comparison as selectToken. The two must stay in step,
  // because the first token of a frame is chosen here and the following ones mostly there.
  for (const NemotronVocabularyBias::Candidate& candidate : vocabularyBias_->candidates()) {
    if (candidate.tokenId < 0 || candidate.tokenId >= vocabulary) continue;
    const float boosted = score(candidate.tokenId) + candidate.boost;
    if (best < boosted) {
      pick = candidate.tokenId;
      best = boosted;
    }
  }
  if (pick != plain) traceBiasFlip(plain, pick, vocabulary > 0 ? score(plain) : 0.0f, score(pick));
  return pick;
}

// Runs one decoder and joint step for the current token and state and returns the result without
// changing decode. The caller commits it through emitToken, or drops it when the token is blank.
StreamingNemotronMultilingualAsrManager::StepResult StreamingNemotronMultilingualAsrManager::runDrainStep(
    const DecodeState& decode, const ArrayPtr& encoderStep, const ArrayPtr& projectionStep) {
  using platform::MLFeatureValue;
  std::map<std::string, MLFeatureValue> features{
      {"token", MLFeatureValue(tokenArray(tokenInputBuf_, {1, 1}, decode.token))},
      {"token_length", MLFeatureValue(tokenLenBuf_ ? tokenLenBuf_ : tokenArray(nullptr, {1}, 1))},
      {"h_in", MLFeatureValue(decode.hidden)},
      {"c_in", MLFeatureValue(decode.cell)}};
  // A null projectionStep tells the choice that no encoder_proj input is available for this frame.
  const DecodePath path = chooseDecodePath(projectionStep != nullptr);
  // This path needs two predictions: the decoder runs first, and the first step of its output is
  // then joined with the encoder frame.
  if (path == DecodePath::bare) {
    const auto decoded = decoder_->predictionAsync(platform::MLDictionaryFeatureProvider(std::move(features)),
                                                   platform::MLPredictionOptions());
    const ArrayPtr decoderOut = multiArrayFeature(*decoded, "decoder_out");
    ArrayPtr hidden = multiArrayFeature(*decoded, "h_out");
    ArrayPtr cell = multiArrayFeature(*decoded, "c_out");
    if (!decoderOut || !hidden || !cell) throw ASRError::processingFailed("Drain decoder failed");
    const platform::MLDictionaryFeatureProvider jointInput(
        {{"encoder", MLFeatureValue(encoderStep)}, {"decoder", MLFeatureValue(sliceDecoderOutput(*decoderOut))}});
    const auto joined = joint_->predictionAsync(jointInput, platform::MLPredictionOptions());
    const ArrayPtr logits = multiArrayFeature(*joined, "logits");
    if (!logits) throw ASRError::processingFailed("Drain joint failed");
    return {selectToken(*logits), std::move(hidden), std::move(cell)};
  }
  // The other three paths run one fused model each. They differ in the encoder input (encoder_proj
  // for b3, encoder for b1 and b2) and in the output, which is a token id for b2 and logits for
  // the others.
  platform::MLModel* model = nullptr;
  OptionsPtr options;
  const char* tokenOutput = "logits";
  const char* failure = nullptr;
  if (path == DecodePath::b3) {
    model = decoderJointNoEncProj_.get();
    options = decoderJointNoEncProjPredictionOptions_;
    failure = "Drain B3+B1 failed";
    features.emplace("encoder_proj", MLFeatureValue(projectionStep));
  } else if (path == DecodePath::b2) {
    model = decoderJointArgmax_.get();
    options = decoderJointArgmaxPredictionOptions_;
    tokenOutput = "token_id";
    failure = "Drain B2 failed";
    features.emplace("encoder", MLFeatureValue(encoderStep));
  } else {
    model = decoderJoint_.get();
    options = decoderJointPredictionOptions_;
    failure = "Drain B1 failed";
    features.emplace("encoder", MLFeatureValue(encoderStep));
  }
  const auto output = predictWith(*model, platform::MLDictionaryFeatureProvider(std::move(features)), options);
  const ArrayPtr chosen = multiArrayFeature(*output, tokenOutput);
  ArrayPtr hidden = multiArrayFeature(*output, "h_out");
  ArrayPtr cell = multiArrayFeature(*output, "c_out");
  // The count is checked because the b2 branch below reads element 0 directly.
  if (!chosen || !hidden || !cell || chosen->count() < 1) throw ASRError::processingFailed(failure);
  // The b2 id is taken as it is, so the vocabulary bias has no effect on that path.
  const int token = path == DecodePath::b2 ? (*chosen)[0].intValue() : selectToken(*chosen);
  return {token, std::move(hidden), std::move(cell)};
}

// Scores up to k frames against one decoder result, betting that they are blank, since blanks
// leave the decoder state unchanged. With 10 frames and k at 4, a blank window 0 to 3 moves t to
// 4; a token at frame 5 in window 4 to 7 is emitted, frame 5 is drained, and the next window
// starts at 6.
void StreamingNemotronMultilingualAsrManager::runSpeculativeBlankDecode(const platform::MLMultiArray& encoded,
                                                                        const platform::MLMultiArray& encoderProj,
                                                                        int frames, DecodeState& decode) {
  using platform::MLFeatureValue;
  const int k = jointNoEncProjBatchedK_;
  // The batch array is kept between calls and remade just when k changes.
  if (!encProjBatchReusable_ || encProjBatchReusable_->shape()[1] != k) {
    encProjBatchReusable_ = platform::MLMultiArray::make({1, k, kProjectionWidth}, MLMultiArrayDataType::float32);
  }
  // Layouts are checked before anything is read.
  if (encoderProj.shape().size() != 3 || encoderProj.shape()[2] != kProjectionWidth || !floatOrHalf(encoderProj) ||
      encoderProj.shape()[1] < frames) {
    throw ASRError::processingFailed("Unsupported encoder_proj layout for speculative decoding");
  }
  // Comes after the layout check, so a bad layout is refused even when there are no frames to
  // decode.
  if (frames < 1) return;
  const ModelOutputReader projection(encoderProj, 3, 3, ModelOutputReader::floats);
  if (!projection.readable()) throw ASRError::processingFailed(projection.refusal("encoder_proj"));
  float* batch = static_cast<float*>(encProjBatchReusable_->dataPointer());
  int t = 0;
  while (t < frames) {
    // The last window can hold fewer than k frames.
    const int rows = std::min(frames - t, k);
    const platform::MLDictionaryFeatureProvider decoderInput(
        {{"token", MLFeatureValue(tokenArray(tokenInputBuf_, {1, 1}, decode.token))},
         {"token_length", MLFeatureValue(tokenLenBuf_ ? tokenLenBuf_ : tokenArray(nullptr, {1}, 1))},
         {"h_in", MLFeatureValue(decode.hidden)},
         {"c_in", MLFeatureValue(decode.cell)}});
    const auto decoded = predictWith(*decoder_, decoderInput, decoderPredictionOptions_);
    const ArrayPtr decoderOut = multiArrayFeature(*decoded, "decoder_out");
    ArrayPtr hidden = multiArrayFeature(*decoded, "h_out");
    ArrayPtr cell = multiArrayFeature(*decoded, "c_out");
    if (!decoderOut || !hidden || !cell) throw ASRError::processingFailed("Speculative decoder failed");
    const ArrayPtr decoderVector = sliceDecoderOutput(*decoderOut);
    for (int i = 0; i < rows; ++i) {
      // Packs each frame's projection into consecutive floats, as row i of the batch.
      projection.copyLine({0, t + i, 0}, 2, kProjectionWidth, batch + static_cast<std::ptrdiff_t>(i) * kProjectionWidth);
    }
    // The joint takes all k rows each time. Clearing the unused ones keeps projections of an
    // earlier window out of the input, and the scoring loop stops at rows, so their scores are not
    // read.
    std::fill(batch + static_cast<std::ptrdiff_t>(rows) * kProjectionWidth,
              batch + static_cast<std::ptrdiff_t>(k) * kProjectionWidth, 0.0f);
    const platform::MLDictionaryFeatureProvider jointInput(
        {{"encoder_proj", MLFeatureValue(encProjBatchReusable_)}, {"decoder", MLFeatureValue(decoderVector)}});
    const auto joined = predictWith(*jointNoEncProjBatched_, jointInput, jointNoEncProjBatchedPredictionOptions_);
    const ArrayPtr logits = multiArrayFeature(*joined, "logits");
    if (!logits) throw ASRError::processingFailed("Speculative joint_noencproj_batched failed");
    // With at least k rows here, each row index passed to scoreBatchedRow stays in range.
    if (logits->shape().size() < 4 || logits->shape()[1] < k || !floatOrHalf(*logits)) {
      throw ASRError::processingFailed("Unsupported logits layout of joint_noencproj_batched");
    }
    int hit = -1;
    int hitToken = config_.blankIdx;
    // Stops at the first token that is not blank. Later rows were scored with the decoder output
    // from before that token, so their results no longer hold once it is emitted.
    for (int i = 0; i < rows; ++i) {
      const int token = scoreBatchedRow(*logits, i);
      if (token != config_.blankIdx) {
        hit = i;
        hitToken = token;
        break;
      }
    }
    {
      Lock state(stateMutex_);
      // Each window adds one to the total and one to exactly one of the two outcome counters.
      specWindowsTotal_ += 1;
      (hit < 0 ? specWindowsAllBlank_ : specWindowsHitNonBlank_) += 1;
    }
    if (hit < 0) {
      t += rows;
      continue;
    }
    const int frame = t + hit;
    // The new decoder states are handed over together with the token. In an all-blank window they
    // are discarded, and decode keeps its token and state for the next window.
    emitToken(hitToken, frame, decode, std::move(hidden), std::move(cell));
    ArrayPtr encoderStep;
    // The frame is copied once and shared by all drain steps below, into the reusable buffer if
    // there is one.
    if (encoderStepBuf_) {
      fillEncoderStep(*encoderStepBuf_, encoded, frame);
      encoderStep = encoderStepBuf_;
    } else {
      encoderStep = extractEncoderStep(encoded, frame);
    }
    ArrayPtr projectionStep;
    // Left null unless the model that takes projections is loaded, which steers runDrainStep to
    // another path.
    if (decoderJointNoEncProj_) {
      if (encoderProjStepBuf_) {
        fillEncoderProjStep(*encoderProjStepBuf_, encoderProj, frame);
        projectionStep = encoderProjStepBuf_;
      } else {
        projectionStep = extractEncoderProjStep(encoderProj, frame);
      }
    }
    // Starts at 1 because the hit already used one of the frame's symbols: a limit of 10 allows
    // nine more. The limit also ends a frame on which the model never returns blank.
    for (int drained = 1; drained < kMaxSymbolsPerFrame; ++drained) {
      StepResult step = runDrainStep(decode, encoderStep, projectionStep);
      if (step.token == config_.blankIdx) break;
      emitToken(step.token, frame, decode, std::move(step.hidden), std::move(step.cell));
    }
    // Resumes right after the hit frame, not after the window, so the remaining frames are scored
    // again with the updated state.
    t = frame + 1;
  }
}

}  // namespace sonarelle
