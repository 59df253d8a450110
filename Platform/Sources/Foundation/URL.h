// URL is a file or network address as the system builds and passes them: file URLs made from
// paths, and URLs parsed from text (hub endpoints, proxy settings). Parsing follows RFC 3986:
// a string is accepted when it is a URI reference of that grammar (a relative reference such as
// "/api/models" included) and refused otherwise, for example for a space, a non-ASCII byte, a bad
// percent escape or a port that is not a number up to 65535.
//
// A URL keeps its components as written (percent escapes included), so absoluteString gives the
// parsed text back unchanged. The path operations work on the path component only and leave the
// query and fragment in place. A trailing "/" marks a directory URL; path() never shows it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

class URL {
 public:
  // Parses `text`; nothing when it is empty or not a URI reference.
  static std::optional<URL> fromString(std::string_view text);

  // The file URL of `path`. A relative path is taken against the current directory; nothing
  // else is expanded or resolved. A path ending in "/" is a directory URL as well.
  static URL fileURL(const std::filesystem::path& path, bool isDirectory = false);

  const std::string& absoluteString() const { return absoluteString_; }
  // The scheme as written, or nothing for a relative reference.
  const std::optional<std::string>& scheme() const { return scheme_; }
  // The host without percent escapes (an IP literal without its brackets); nothing when the URL
  // has no authority or an empty host.
  std::optional<std::string> host() const;
  // The explicit port; nothing when none is written.
  std::optional<int> port() const;
  // The query as written, without the "?".
  const std::optional<std::string>& query() const { return query_; }
  // The path without percent escapes and without a trailing "/" (the root stays "/").
  std::string path() const;

  bool isFileURL() const;
  bool hasDirectoryPath() const;

  // The last path segment without percent escapes; "/" for the root, "" for an empty path.
  std::string lastPathComponent() const;
  // The text after the last "." of the last path component; "" when there is none, and for a
  // name that only starts with "." (".sonarelle-revision").
  std::string pathExtension() const;

  // Adds `component` (plain text, escaped here with the URL path allowed set) as a new segment.
  URL appendingPathComponent(std::string_view component, bool isDirectory = false) const;
  // Adds "." + `extension` to the last component; the root and an empty path stay as they are.
  URL appendingPathExtension(std::string_view extension) const;
  // The parent directory URL: "/a/b" and "/a/b/" give "/a/"; the root stays the root.
  URL deletingLastPathComponent() const;
  URL deletingPathExtension() const;
  // The URL with "." and ".." segments removed from its path.
  URL standardized() const;
  // For a file URL: every symbolic link of the path resolved, as far as the path exists, then
  // standardised. Other URLs come back unchanged.
  URL resolvingSymlinksInPath() const;

  friend bool operator==(const URL& a, const URL& b) {
    return a.absoluteString_ == b.absoluteString_;
  }

 private:
  URL() = default;
  URL withPath(std::string encodedPath) const;
  void rebuild();

  std::optional<std::string> scheme_;
  bool hasAuthority_ = false;
  std::optional<std::string> userInfo_;
  std::string host_;
  std::optional<std::string> portText_;
  std::string path_;  // percent-encoded, as in the text
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  std::string absoluteString_;
};

// Escapes every byte of `text` outside the URL path allowed set (letters, digits and
// "!$&'()*+,-./:=@_~") as %XX with upper-case hex. Nothing when `text` is not valid UTF-8.
std::optional<std::string> percentEncodedForURLPath(std::string_view text);

}  // namespace platform
