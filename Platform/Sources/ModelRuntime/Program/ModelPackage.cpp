/*
 * Finds the specification file of a model package through its manifest, and writes a new manifest
 * and specification. Both directions rely on the same link: rootModelIdentifier names a key of
 * itemInfoEntries, and that entry's path is relative to the package's Data directory. Reading
 * checks each step of this chain before touching the file it leads to.
 */
#include "ModelPackage.h"

#include <fstream>
#include <nlohmann/json.hpp>

#include "Foundation/Data.h"
#include "Foundation/Error.h"
#include "Foundation/JSONCoding.h"
#include "Foundation/UUID.h"
#include "ModelFileReading.h"
#include "ProgramError.h"

namespace platform::mil {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Serves as the author of each item and as the directory under Data, so the paths item() records
// match the directory write() creates.
constexpr const char* kAuthor = "com.apple.CoreML";

// A relative path that stays below its base: no root, no "..".
bool staysInside(const fs::path& p) {
  if (p.empty() || p.is_absolute() || p.has_root_name()) return false;
  // Compares whole components, so "a..b" is accepted while "a/../b" is refused even though it
  // would resolve below the base.
  for (const fs::path& part : p) {
    if (part == "..") return false;
  }
  return true;
}

json item(const std::string& name, const std::string& description) {
  return json{{"author", kAuthor}, {"description", description}, {"name", name},
              {"path", std::string(kAuthor) + "/" + name}};
}

}  // namespace

fs::path ModelPackage::specificationPath(const fs::path& package) {
  const fs::path manifestPath = package / "Manifest.json";
  const std::string label = manifestPath.string();
  // A manifest is a few hundred bytes: bound the read and the nesting the parser recurses into.
  constexpr std::size_t kMaxManifestBytes = 1024 * 1024;
  constexpr std::size_t kMaxManifestNesting = 256;
  const Data contents = readModelFile(label, kMaxManifestBytes);
  // Must come before the parse, since the limit is there to bound the parser's recursion.
  if (!jsonNestsWithin(contents.view(), kMaxManifestNesting)) {
    throw ModelFormatError(label, 0, "nests deeper than " + std::to_string(kMaxManifestNesting) + " levels");
  }
  const json manifest = json::parse(contents.view(), nullptr, false);
  if (manifest.is_discarded() || !manifest.is_object()) throw ModelFormatError(label, 0, "is not a JSON object");
  const auto root = manifest.find("rootModelIdentifier");
  const auto items = manifest.find("itemInfoEntries");
  if (root == manifest.end() || !root->is_string() || items == manifest.end() || !items->is_object()) {
    throw ModelFormatError(label, 0, "names no root model item");
  }
  const auto entry = items->find(root->get<std::string>());
  if (entry == items->end() || !entry->is_object() || !entry->contains("path") || !(*entry)["path"].is_string()) {
    throw ModelFormatError(label, 0, "has no entry for the root model item " + root->get<std::string>());
  }
  const fs::path relative = (*entry)["path"].get<std::string>();
  // The check looks only at the text of the path, and runs before the path is joined to the
  // package and looked up on disk.
  if (!staysInside(relative)) throw ModelFormatError(label, 0, "names the item path '" + relative.string() + "' outside the package");
  const fs::path path = package / "Data" / relative;
  std::error_code error;
  // The error_code overload returns false instead of throwing, so a missing file, a directory and
  // a failed lookup all end in the same ModelFormatError.
  if (!fs::is_regular_file(path, error)) throw ModelFormatError(path.string(), 0, "is missing");
  return path;
}

// The manifest also lists a weights item, which is not created here. The returned directory is the
// one its path points into, so a caller can place the weights there.
fs::path ModelPackage::write(const fs::path& package, const std::string& specification) {
  const fs::path directory = package / "Data" / kAuthor;
  // Creates the package directory as well. It must run before the streams open, because ofstream
  // does not create directories.
  fs::create_directories(directory);
  // Used twice below, as an item's key and as rootModelIdentifier; the two must be equal or
  // specificationPath finds no entry.
  const std::string root = UUID::random().uuidString();
  json manifest = {
      {"fileFormatVersion", "1.0.0"},
      {"itemInfoEntries",
       {{root, item("model.mlmodel", "CoreML Model Specification")},
        {UUID::random().uuidString(), item("weights", "CoreML Model Weights")}}},
      {"rootModelIdentifier", root},
  };
  {
    // The inner scope closes the manifest before the specification is written.
    std::ofstream out(package / "Manifest.json", std::ios::trunc);
    out << manifest.dump(2) << "\n";
    if (!out) throw ModelFormatError((package / "Manifest.json").string(), 0, "cannot be written");
  }
  // Binary mode keeps the bytes of the specification exact, without newline translation on
  // platforms that do it.
  std::ofstream out(directory / "model.mlmodel", std::ios::binary | std::ios::trunc);
  out.write(specification.data(), static_cast<std::streamsize>(specification.size()));
  if (!out) throw ModelFormatError((directory / "model.mlmodel").string(), 0, "cannot be written");
  return directory;
}

}  // namespace platform::mil
