// MLModelDescription is what a loaded model declares about itself: its inputs, outputs and
// states by name, and the metadata its creator stored with it.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "ModelRuntime/MLFeatureDescription.h"

namespace platform {

struct MLModelMetadata {
  // The creator-defined string map; nothing when the model carries none.
  std::optional<std::map<std::string, std::string>> creatorDefined;
};

struct MLModelDescription {
  std::map<std::string, MLFeatureDescription> inputDescriptionsByName;
  std::map<std::string, MLFeatureDescription> outputDescriptionsByName;
  // Not empty for a stateful model (see MLModel::makeState).
  std::map<std::string, MLFeatureDescription> stateDescriptionsByName;
  MLModelMetadata metadata;
};

}  // namespace platform
