// Model-set folders as the download and loading tests need them beyond writeTdtModelSet: a
// multi-function encoder with a ladder, decoys and a function that cannot load, a small CTC
// head, and repositories laid out in a LoopbackHub tree (<root>/<owner>/<name>[/<sub-folder>])
// without revision markers, as the hub publishes them.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "ModelNames/Repo.h"
#include "TdtFixtureModels.h"

namespace sonarelle::testing {

// The function of writeFixtureLadderEncoder whose weights are cut from the blob file, so that
// it fails to load while the others load.
inline constexpr std::string_view kBrokenLadderFunction = "enc_12000ms";

// The functions of writeFixtureLadderEncoder, in program order: the default "main" and
// "enc_15000ms" (1,501 mel frames), "enc_5000ms" (501), "enc_10000ms" (1,001), the decoys
// "enc_fastms" and "encoder" (801 each), and kBrokenLadderFunction (1,201), built last.
const std::vector<EncoderFunction>& ladderEncoderFunctions();

// Writes the fixture encoder with ladderEncoderFunctions() and cuts the broken function's
// weights (the blob file's last record) from its blob file.
void writeFixtureLadderEncoder(const std::filesystem::path& path, int width = 1024,
                               EncoderLayout layout = EncoderLayout::hiddenMajor);

// A small stand-in model ("x" Float32 [1, 4] → "y" = relu(x)) for models a test only loads:
// the CTC head, the CTC repository's front end and encoder.
void writeFixtureStandInModel(const std::filesystem::path& path);

// <hubRoot>/<remote path>[/<sub-folder>]: where a LoopbackHub serves `repo`'s files from.
std::filesystem::path hubRepositoryFolder(const std::filesystem::path& hubRoot, Repo repo);

// Publishes the model set of `options` under its repository in the hub tree, without a
// revision marker; returns the folder.
std::filesystem::path publishTdtModelSet(const std::filesystem::path& hubRoot,
                                         TdtModelSetOptions options = {});

// Publishes the CTC repository (Repo::parakeetCtc110m) with "MelSpectrogram.mlmodelc",
// "AudioEncoder.mlmodelc" and "CtcHead.mlmodelc"; returns the folder.
std::filesystem::path publishCtcHeadRepository(const std::filesystem::path& hubRoot);

}  // namespace sonarelle::testing
