/*
 * Turns a forms package into one that can be read without meeting a symbolic link. prepare
 * resolves the package's own path and walks the tree for links, then either hands back that folder
 * or has copyResolvingLinks rebuild it under a fresh temporary root. The recursion hands down the
 * resolved folders above it, so a link loop ends in an error instead of an endless descent. On
 * success the temporary root passes to the caller.
 */
#include "Decision/ZevS1Forms/ZevS1FormsPackage.h"

#include <cerrno>
#include <system_error>
#include <utility>

#include "Decision/ZevS1Forms/ZevS1FormsError.h"
#include "Foundation/Directories.h"
#include "Foundation/FileError.h"
#include "Foundation/FileManager.h"
#include "Foundation/UUID.h"

namespace sonarelle {

namespace {

std::filesystem::path resolved(const std::filesystem::path& path) {
  return platform::URL::fileURL(path).resolvingSymlinksInPath().path();
}

bool containsLink(const std::filesystem::path& root) {
  std::optional<platform::DirectoryEnumerator> walk = platform::FileManager::enumerator(root);
  // A root that yields no enumerator counts as free of links, so prepare then returns it in place.
  if (!walk) return false;
  while (const std::optional<std::filesystem::path> entry = walk->nextObject()) {
    if (platform::FileManager::attributesOfItem(*entry).type == platform::FileType::symbolicLink) return true;
  }
  return false;
}

}  // namespace

ZevS1FormsPackage ZevS1FormsPackage::prepare(const platform::URL& url) {
  const platform::URL resolvedURL = url.resolvingSymlinksInPath();
  if (!containsLink(resolvedURL.path())) return ZevS1FormsPackage{resolvedURL, std::nullopt};

  const std::filesystem::path temporaryRoot = platform::temporaryDirectory() / platform::UUID::random().uuidString();
  platform::FileManager::createDirectory(temporaryRoot, true);
  const std::filesystem::path destination = temporaryRoot / url.lastPathComponent();
  try {
    copyResolvingLinks(resolvedURL.path(), destination, {});
  } catch (...) {
    // The error_code overload keeps a failed cleanup from throwing, so the caller still receives
    // the error that stopped the copy.
    std::error_code ignored;
    std::filesystem::remove_all(temporaryRoot, ignored);
    throw;
  }
  return ZevS1FormsPackage{platform::URL::fileURL(destination, true), platform::URL::fileURL(temporaryRoot, true)};
}

void ZevS1FormsPackage::copyResolvingLinks(const std::filesystem::path& source,
                                           const std::filesystem::path& destination,
                                           std::set<std::string> ancestors) {
  const std::filesystem::path real = resolved(source);
  bool isDirectory = false;
  // A dangling link resolves to itself and leads nowhere.
  if (!platform::FileManager::fileExists(real, isDirectory)) {
    throw platform::FileError::fromErrno(ENOENT, platform::FileAccess::reading, real.string(), "copy");
  }
  if (!isDirectory) {
    // Copying the resolved path puts the target's content at the destination, not another link.
    platform::FileManager::copyItem(real, destination);
    return;
  }
  // Each call owns its copy of the set, so only folders on this branch count. Two sibling links to
  // one shared folder are both copied, while a link inside a/b that leads back to a finds a
  // already present and throws.
  if (!ancestors.insert(real.string()).second) {
    throw ZevS1FormsError::invalidModel("Package contains a symbolic-link cycle");
  }
  platform::FileManager::createDirectory(destination, false);
  for (const std::filesystem::path& child : platform::FileManager::contentsOfDirectory(real)) {
    // The copy is named after the entry, not after its target, so a link "weights" to "v2" becomes
    // a folder or file called "weights".
    copyResolvingLinks(child, destination / child.filename(), ancestors);
  }
}

}  // namespace sonarelle
