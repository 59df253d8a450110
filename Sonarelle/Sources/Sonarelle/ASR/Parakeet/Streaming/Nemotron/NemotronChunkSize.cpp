/*
 * Converts a chunk length between its enum case, its milliseconds, its model repository and its
 * folder name; ms560, for example, gives "nemotron_coreml_560ms".
 */
#include "ASR/Parakeet/Streaming/Nemotron/NemotronChunkSize.h"

#include "ModelNames/CaseLookup.h"

namespace sonarelle {

std::optional<NemotronChunkSize> NemotronChunkSize::fromRawValue(int rawValue) {
  return caseWithRawValue<NemotronChunkSize>(rawValue);
}

int NemotronChunkSize::rawValue() const {
  switch (value_) {
    case ms2240: return 2240;
    case ms1120: return 1120;
    case ms560: return 560;
  }
  return 0;
}

Repo NemotronChunkSize::repo() const {
  switch (value_) {
    case ms2240: return Repo::nemotronStreaming2240;
    case ms1120: return Repo::nemotronStreaming1120;
    case ms560: return Repo::nemotronStreaming560;
  }
  // Reached only when value_ holds none of the three cases, for which rawValue gives 0.
  return Repo::nemotronStreaming2240;
}

std::string NemotronChunkSize::subdirectory() const {
  return "nemotron_coreml_" + std::to_string(rawValue()) + "ms";
}

}  // namespace sonarelle
