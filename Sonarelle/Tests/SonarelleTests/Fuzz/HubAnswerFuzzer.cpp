// What a model hub answers: tree listings, paged and nested, through the lister with a scripted
// transport, and the revision marker a download leaves in a repository folder.
//   '0' a listing of the repository root, '1' of the folder "sub": pages separated by NUL bytes,
//       each a first line ("<status> <Link header>", or the Link header alone for 200) and
//       the body; once the pages run out every further request gets an empty listing
//   '2' a revision (the first line) and a marker's content (the rest)
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Foundation/Data.h"
#include "Foundation/Error.h"
#include "FuzzReaderInput.h"
#include "Logging/LogCapture.h"
#include "Networking/HTTPURLResponse.h"
#include "Shared/Download/HFTreeLister.h"
#include "Shared/Download/RevisionMarker.h"

using namespace sonarelle;
using namespace sonarelle::fuzzing;

namespace {

struct Page {
  int status = 200;
  std::string link;
  std::string_view body;
};

std::vector<Page> pagesOf(std::string_view bytes) {
  std::vector<Page> pages;
  for (;;) {
    const std::size_t nul = bytes.find('\0');
    const std::string_view page = bytes.substr(0, nul);
    const std::size_t newline = std::min(page.find('\n'), page.size());
    Page p;
    std::string_view header = page.substr(0, newline);
    if (header.size() >= 4 && std::isdigit(static_cast<unsigned char>(header[0])) &&
        std::isdigit(static_cast<unsigned char>(header[1])) &&
        std::isdigit(static_cast<unsigned char>(header[2])) && header[3] == ' ') {
      p.status = std::stoi(std::string(header.substr(0, 3)));
      header.remove_prefix(4);
    }
    p.link = std::string(header);
    p.body = page.substr(std::min(newline + 1, page.size()));
    pages.push_back(p);
    if (nul == std::string_view::npos) break;
    bytes.remove_prefix(nul + 1);
  }
  return pages;
}

// Whether `path` is a plain relative path strictly inside `folder` ("" for the root).
bool isInside(const std::string& path, std::string_view folder) {
  if (!folder.empty() && (path.compare(0, folder.size(), folder) != 0 ||
                          path.size() <= folder.size() || path[folder.size()] != '/')) {
    return false;
  }
  if (path.empty() || path.front() == '/' || path.find('\\') != std::string::npos) return false;
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view component = std::string_view(path).substr(
        start, slash == std::string::npos ? path.npos : slash - start);
    if (component.empty() || component == "." || component == "..") return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

void listTree(std::string_view folder, std::string_view bytes) {
  const std::vector<Page> pages = pagesOf(bytes);
  std::size_t next = 0;
  const HFTreeLister::Fetch fetch = [&](const platform::URL& url) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (next >= pages.size())
      return std::pair(platform::Data(std::string_view("[]")), platform::HTTPURLResponse(url, 200));
    const Page& page = pages[next++];
    if (!page.link.empty()) headers.emplace_back("Link", page.link);
    return std::pair(platform::Data(page.body),
                     platform::HTTPURLResponse(url, page.status, headers));
  };
  const auto files = HFTreeLister::listTree(
      "owner/model", "main", folder, [](const std::string&, bool) { return true; }, fetch);
  for (const RemoteFile& file : files) check(isInside(file.path, folder));
}

bool isPlainRevision(std::string_view revision) {
  if (revision.empty()) return false;
  for (const char c : revision) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_')
      return false;
  }
  return true;
}

void readMarker(std::string_view bytes) {
  const std::size_t newline = std::min(bytes.find('\n'), bytes.size());
  const std::string_view revision = bytes.substr(0, newline);
  const std::string_view marker = bytes.substr(std::min(newline + 1, bytes.size()));
  writeScratchFile("repository/" + std::string(RevisionMarker::fileName), marker);
  (void)RevisionMarker::state(scratchDirectory() / "repository", revision);
  if (isPlainRevision(revision)) {
    std::filesystem::create_directories(scratchDirectory() / "written");
    RevisionMarker::write(scratchDirectory() / "written", revision);
    check(RevisionMarker::state(scratchDirectory() / "written", revision) ==
          RevisionMarker::State::matching);
  }
}

}  // namespace

// Page links in the seeds name this hub.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("REGISTRY_URL", "http://hub.invalid", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return readSelected(data, size, 3, [](const ReaderInput& input) {
    switch (input.reader) {
      case 0:
        listTree("", input.bytes);
        break;
      case 1:
        listTree("sub", input.bytes);
        break;
      default:
        readMarker(input.bytes);
        break;
    }
  });
}
