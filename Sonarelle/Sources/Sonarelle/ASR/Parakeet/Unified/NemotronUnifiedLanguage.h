// NemotronUnifiedLanguage is the language prompt of the multilingual unified recogniser.
// `auto_` (automatic detection) is the first case; its name carries a trailing underscore
// because `auto` is a C++ keyword.
#pragma once

#include <cstdint>

namespace sonarelle {

enum class NemotronUnifiedLanguage : std::uint8_t {
  auto_,
};

}  // namespace sonarelle
