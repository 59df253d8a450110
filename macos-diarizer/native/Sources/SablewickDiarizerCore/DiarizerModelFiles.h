// DiarizerModelFiles knows the local models directory the diarizer runs from (it never
// downloads): the four compiled models and the PLDA parameters file it must hold, which of them
// are missing, and loading them into the record the offline diarizer is initialised with.
//
// "plda-parameters.json" is {"tensors": {"<name>": {"data_base64": "<text>"}, …}, …}: every tensor
// needs a string "data_base64", and "psi" must be one of them. Its text is standard Base64
// (characters outside the alphabet are skipped) of little-endian 32-bit floats, at least one.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "Diarizer/Offline/Core/OfflineDiarizerModels.h"

namespace platform {
class URL;
}

namespace sablewick::DiarizerModelFiles {

// The entries the directory must hold, in checking order: "Segmentation.mlmodelc",
// "FBank.mlmodelc", "Embedding.mlmodelc", "PldaRho.mlmodelc", "plda-parameters.json".
const std::array<std::string, 5>& required();

// The entries of required() for which nothing exists in `directory` (a dangling link counts as
// missing; the kind of item is not checked), in required() order. Never fails.
std::vector<std::string> missing(const platform::URL& directory);

// Every file a run reads from `directory`: each file below the four model directories and the
// PLDA parameters file, links followed (a linked directory is walked once), in no fixed order.
// Directories themselves are not listed; entries that cannot be examined are skipped.
std::vector<std::filesystem::path> filesRead(const platform::URL& directory);

// Loads the four models (the feature model for the CPU only, the others for all compute units)
// and the psi vector; compilationDuration is the seconds all of it took. Throws DiarizerFailure
// (modelsMissing) for a missing entry, a file among filesRead() that is not a regular file (a
// FIFO would block the read for ever), a model that does not load or bad PLDA parameters (also a
// parameters file over 64 MiB, or a psi value that is not finite), with nothing of the cause kept.
sonarelle::OfflineDiarizerModels load(const platform::URL& directory);

}  // namespace sablewick::DiarizerModelFiles
