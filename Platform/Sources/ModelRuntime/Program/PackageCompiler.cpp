/*
 * Converts a package in two phases. The first reads the specification, resolves the weight files
 * it names and prints the program, parsing the text again as a check; the second creates the
 * destination and fills it. Errors of the package therefore surface before the disk is touched,
 * and a failure while filling removes the destination again.
 */
#include "PackageCompiler.h"

#include <fstream>
#include <iterator>
#include <set>

#include "CoreMLDataFile.h"
#include "ModelFileReading.h"
#include "ModelMetadata.h"
#include "ModelPackage.h"
#include "ModelSpecification.h"
#include "ProgramError.h"
#include "ProgramParser.h"
#include "ProgramPrinter.h"

namespace platform::mil {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kModelPath = "@model_path/";

// Recurses through nested items, because a typed literal holds its blob reference as an item. The
// set keeps one entry for a file that many literals share.
void collectBlobPaths(const Literal& l, std::set<std::string>& paths) {
  if (l.kind == Literal::Kind::blob) paths.insert(l.blobPath);
  for (const Literal& item : l.items) collectBlobPaths(item, paths);
}

std::set<std::string> blobPaths(const ProgramSyntax& program) {
  std::set<std::string> paths;
  for (const auto& [key, l] : program.attributes) collectBlobPaths(l, paths);
  for (const FunctionSyntax& f : program.functions) {
    for (const auto& [key, l] : f.attributes) collectBlobPaths(l, paths);
    for (const OperationSyntax& op : f.operations) {
      for (const auto& [key, l] : op.attributes) collectBlobPaths(l, paths);
      for (const auto& [key, argument] : op.inputs) {
        for (const Binding& b : argument.bindings) {
          if (b.value) collectBlobPaths(*b.value, paths);
        }
      }
    }
  }
  return paths;
}

// The weight file's path below "@model_path", which must stay inside the model.
fs::path weightPath(const std::string& blobPath, const fs::path& specification) {
  // "@model_path/weights/w.bin" gives "weights/w.bin". A path without the prefix gives an empty
  // one, which the next check refuses.
  const fs::path relative = blobPath.rfind(kModelPath, 0) == 0 ? fs::path(blobPath.substr(kModelPath.size())) : fs::path();
  bool inside = !relative.empty() && relative.is_relative();
  // Checks the path part by part, so "a/../b" is refused although it would resolve inside, while a
  // name such as "a..b" passes.
  for (const fs::path& part : relative) inside = inside && part != ".." && part != ".";
  if (!inside) throw ModelFormatError(specification.string(), 0, "names the weight file '" + blobPath + "' outside the model");
  return relative;
}

// A protocol buffer message cannot exceed 2 GiB, and a program's weights live outside it.
constexpr std::size_t kMaxSpecificationBytes = std::size_t{2} << 30;

void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the buffer, so a full disk shows up in the check below instead of going
  // unnoticed in the destructor.
  out.close();
  if (!out) throw fs::filesystem_error("cannot write", path, std::make_error_code(std::errc::io_error));
}

}  // namespace

void PackageCompiler::compile(const fs::path& packagePath, const fs::path& destination) {
  // A trailing slash leaves the file name empty: "dir/M.mlpackage/" becomes "dir/M.mlpackage",
  // whose stem "M" later serves as the class name.
  const fs::path package = packagePath.filename().empty() ? packagePath.parent_path() : packagePath;
  const fs::path specificationPath = ModelPackage::specificationPath(package);
  const std::string label = specificationPath.string();
  const Data bytes = readModelFile(label, kMaxSpecificationBytes);
  const ModelSpecification specification = ModelSpecification::decode(bytes.view(), label);

  std::vector<std::pair<fs::path, fs::path>> weights;
  for (const std::string& path : blobPaths(specification.program)) {
    const fs::path relative = weightPath(path, specificationPath);
    const fs::path source = specificationPath.parent_path() / relative;
    std::error_code error;
    // The error_code overload does not throw, so a path that cannot be examined is reported as
    // missing too.
    if (!fs::is_regular_file(source, error)) throw ModelFormatError(source.string(), 0, "is missing");
    weights.emplace_back(source, relative);
  }
  const std::string text = ProgramPrinter::print(specification.program);
  // A program the text cannot carry would fail at every load; refuse it here instead.
  ProgramParser::parse(text, label);

  // Returns false when the directory already exists. This stands outside the try block, so the
  // cleanup there cannot delete a directory that was present before.
  if (!fs::create_directories(destination)) {
    throw fs::filesystem_error("already exists", destination, std::make_error_code(std::errc::file_exists));
  }
  try {
    writeFile(destination / "model.mil", text);
    fs::create_directories(destination / "weights");
    for (const auto& [source, relative] : weights) {
      fs::create_directories((destination / relative).parent_path());
      // Two spellings such as "a/b" and "a//b" are separate set entries for one file; overwriting
      // lets the second copy succeed.
      fs::copy_file(source, destination / relative, fs::copy_options::overwrite_existing);
    }
    const std::string className = package.stem().string();
    ModelMetadata::write((destination / "metadata.json").string(), specification.schema, className);
    CoreMLDataFile::write((destination / "coremldata.bin").string(), specification.schema);
  } catch (...) {
    std::error_code ignored;
    // The error_code overload keeps a failed cleanup from replacing the exception that is
    // rethrown.
    fs::remove_all(destination, ignored);
    throw;
  }
}

}  // namespace platform::mil
