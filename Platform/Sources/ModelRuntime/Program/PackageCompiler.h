// PackageCompiler turns a model package into a compiled model directory: it reads the package's
// model specification, writes its program as model.mil, carries the weight files the program
// names over unchanged (their offsets stay valid), and writes metadata.json and coremldata.bin
// from the model description. Nothing is written until the whole specification has been read
// and checked, and nothing is left behind when writing fails.
#pragma once

#include <filesystem>

namespace platform::mil {

namespace PackageCompiler {

// Writes the compiled model of `package` into `destination`, which must not exist yet. Throws
// ModelFormatError for a broken package (a missing or malformed manifest, specification or
// weight file), UnsupportedModelError for a model this runtime does not run, and
// std::filesystem::filesystem_error when the destination cannot be written.
void compile(const std::filesystem::path& package, const std::filesystem::path& destination);

}  // namespace PackageCompiler

}  // namespace platform::mil
