// LFM3AudioStageModel is the source of one stage function of the Core ML backbone: a model
// already loaded, or a loader the backbone calls when a call of that function is first needed
// (it may fail, and is then called again at the next need).
#pragma once

#include <functional>
#include <memory>
#include <variant>

namespace platform {
class MLModel;
}

namespace sonarelle {

struct LFM3AudioStageModel {
  using Loader = std::function<std::shared_ptr<platform::MLModel>()>;

  std::variant<std::shared_ptr<platform::MLModel>, Loader> value;

  static LFM3AudioStageModel loaded(std::shared_ptr<platform::MLModel> model) { return {std::move(model)}; }
  static LFM3AudioStageModel deferred(Loader load) { return {std::move(load)}; }
  bool isDeferred() const { return std::holds_alternative<Loader>(value); }
};

}  // namespace sonarelle
