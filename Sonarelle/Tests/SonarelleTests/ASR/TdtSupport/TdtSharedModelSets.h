// Model sets the recogniser tests share: one builder-made set per version and encoder layout,
// written into a directory of the process and loaded on the CPU the first time a test asks for
// it, then handed out as copies (the copies share the loaded models, which accept concurrent
// predictions). A test that needs other pieces replaces the copy's `vocabulary`; the models do
// not read it.
#pragma once

#include "ASR/Parakeet/SlidingWindow/TDT/AsrModels.h"
#include "TdtFixtureModels.h"

namespace sonarelle::testing {

// The set writeTdtModelSet writes for `version` with default options (the encoder [1, W, T],
// generated pieces "▁w<id>" for every id below the blank), loaded once per process. Thread-safe.
AsrModels sharedTdtModelSet(AsrModelVersion version);

}  // namespace sonarelle::testing
