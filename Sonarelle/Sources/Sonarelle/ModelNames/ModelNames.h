// ModelNames answers which files a catalogue repository needs before its engine may load, for
// an optional variant string. The per-engine file names live beside this header
// (AsrModelNames.h, DiarizerModelNames.h, …); load and download code asks only this.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "ModelNames/Repo.h"

namespace sonarelle::ModelNames {

// The files, relative to the repository folder, that `repo` requires. Variants are compared
// exactly and case-sensitively; a case that reads no variant ignores it, and an unrecognised
// variant gives the case's default set. The sortformer, nemotron3Diarization and LS-EEND cases
// take a given variant as the file itself ("<variant>.mlmodelc" for LS-EEND), unchecked. The
// luxtts default follows SONARELLE_LUXTTS_VARIANT at the moment of the call.
std::set<std::string> getRequiredModelNames(Repo repo, std::optional<std::string_view> variant);

}  // namespace sonarelle::ModelNames
