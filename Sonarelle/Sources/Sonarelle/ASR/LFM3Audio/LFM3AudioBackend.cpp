/*
 * Maps the backend choice to and from its raw text, and checks the running system's version for
 * Core AI.
 */
#include "ASR/LFM3Audio/LFM3AudioBackend.h"

#include "Foundation/ProcessInfo.h"
#include "ModelNames/CaseLookup.h"

namespace sonarelle {

std::optional<LFM3AudioBackend> LFM3AudioBackend::fromRawValue(std::string_view rawValue) {
  return caseWithRawValue<LFM3AudioBackend>(rawValue);
}

std::string_view LFM3AudioBackend::rawValue() const {
  switch (value_) {
    case coreML: return "coreml";
    case coreAI: return "coreai";
  }
  // Reached only when value_ holds neither enumerator; the text is then empty.
  return {};
}

bool LFM3AudioBackend::coreAIAvailable() {
  return platform::ProcessInfo::processInfo().isOperatingSystemAtLeast({27, 0, 0});
}

}  // namespace sonarelle
