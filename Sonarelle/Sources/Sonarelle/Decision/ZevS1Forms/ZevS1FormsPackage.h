// ZevS1FormsPackage is a forms model package made ready to compile: the model compiler must see
// a package without symbolic links, so a package that holds links is copied, links followed,
// into a fresh temporary folder of its own, which the caller deletes once compiling is over.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "Foundation/URL.h"

namespace sonarelle {

struct ZevS1FormsPackage {
  // The package to compile: the caller's, with the links of its own path resolved, or the copy.
  platform::URL url;
  // The folder that holds the copy; nothing when no copy was made.
  std::optional<platform::URL> temporaryDirectory;

  // Resolves the links of `url`'s path and walks the package (hidden entries included). Without
  // links inside it the package is used in place; at the first link it is copied, every link
  // followed, to <temporary directory>/<new UUID>/<url's last component>. Throws
  // ZevS1FormsError::invalidModel "Package contains a symbolic-link cycle" for a link back to a
  // folder on its own path, and file errors; a failed copy removes its folder first.
  static ZevS1FormsPackage prepare(const platform::URL& url);

 private:
  // Copies `source`, links followed, to `destination`, which must not exist. `ancestors` holds
  // the resolved paths of the folders above `source` on this branch.
  static void copyResolvingLinks(const std::filesystem::path& source, const std::filesystem::path& destination,
                                 std::set<std::string> ancestors);
};

}  // namespace sonarelle
