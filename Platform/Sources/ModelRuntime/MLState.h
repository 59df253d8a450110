// MLState holds the state buffers of one stream of a stateful model. Get one from
// MLModel::makeState() and pass it to every prediction of that stream; the prediction reads and
// updates it in place. A state made by one function of a multi-function program is accepted by
// all functions of that program. The runtime derives its own state type from this class; a
// state is used by one prediction at a time.
#pragma once

namespace platform {

class MLState {
 public:
  MLState() = default;
  virtual ~MLState();
  MLState(const MLState&) = delete;
  MLState& operator=(const MLState&) = delete;
};

}  // namespace platform
