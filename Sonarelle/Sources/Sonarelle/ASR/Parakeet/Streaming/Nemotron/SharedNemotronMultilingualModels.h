// SharedNemotronMultilingualModels is one loaded copy of a multilingual model directory's models,
// configuration and tokenizer, from which several recognisers are bound
// (StreamingNemotronMultilingualAsrManager::preloadShared and loadFromShared). Copies share the
// models, the tokenizer and the configuration; nothing in it changes once made.
#pragma once

#include <memory>

#include "ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualStreamingConfig.h"
#include "ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualTokenizer.h"
#include "ModelRuntime/MLModel.h"
#include "ModelRuntime/MLModelConfiguration.h"

namespace sonarelle {

struct SharedNemotronMultilingualModels {
  std::shared_ptr<platform::MLModel> encoder;
  std::shared_ptr<platform::MLModel> decoder;
  std::shared_ptr<platform::MLModel> joint;
  std::shared_ptr<platform::MLModel> decoderJoint;           // B1
  std::shared_ptr<platform::MLModel> decoderJointArgmax;     // B2
  std::shared_ptr<platform::MLModel> decoderJointNoEncProj;  // B3
  std::shared_ptr<platform::MLModel> jointNoEncProjBatched;
  bool encoderIsStateful = false;
  NemotronMultilingualStreamingConfig config;
  std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer;
  std::shared_ptr<const platform::MLModelConfiguration> mlConfiguration;
};

}  // namespace sonarelle
