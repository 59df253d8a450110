// ModelPackage reads and writes the layout of a model package (`<name>.mlpackage`): Manifest.json
// names the package's items by identifier and the root model item among them; every item lives
// under Data/ (the model specification at Data/com.apple.CoreML/model.mlmodel, its weight files
// beside it in weights/). "@model_path" of the specification's program is the directory that
// holds the specification.
#pragma once

#include <filesystem>
#include <string>

namespace platform::mil {

namespace ModelPackage {

// The path of the root model specification. Throws ModelFormatError when the manifest is missing
// or malformed, names an item outside Data/, or the item is not a file.
std::filesystem::path specificationPath(const std::filesystem::path& package);

// Writes Manifest.json and the specification bytes, replacing files of the same names, and
// returns the directory that holds the specification (where weights/ belongs).
std::filesystem::path write(const std::filesystem::path& package, const std::string& specification);

}  // namespace ModelPackage

}  // namespace platform::mil
