// Sonarelle marks the toolkit's module: an empty record named after it, with nothing to use.
#pragma once

namespace sonarelle {

struct Sonarelle {};

}  // namespace sonarelle
