// NemotronEncoder is a name without members: the Nemotron streaming encoder is a model file,
// run by the recognisers that load it.
#pragma once

namespace sonarelle {

struct NemotronEncoder {
  NemotronEncoder() = delete;
};

}  // namespace sonarelle
