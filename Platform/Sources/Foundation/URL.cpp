/*
 * Parses URI references into components, derives new URLs from them and writes them back as text.
 * fromString() consumes its input from left to right, checking each component before storing it,
 * and fails as a whole on the first bad one. Components stay percent-encoded in the object, and
 * accessors such as host() and path() decode on the way out. Path edits return a new URL, usually
 * through withPath(), and rebuild() must follow each component change because absoluteString_ is
 * stored and decides equality.
 */
#include "Foundation/URL.h"

#include <arpa/inet.h>

#include <system_error>
#include <vector>

#include "Foundation/UnicodeText.h"

namespace platform {

namespace {

// These tests compare ASCII ranges directly, so they do not depend on the locale, and bytes of
// 0x80 and above fail them whether char is signed or not.
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isUnreserved(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}
// The set for escaping plain text into a path. ";" is left out, so encodeForPath() writes it as
// %3B, although fromString() accepts a literal ";" in a path. "/" is kept and so still separates
// segments.
bool isPathAllowed(char c) {
  return isUnreserved(c) || (isSubDelim(c) && c != ';') || c == ':' || c == '@' || c == '/';
}

// Valid only for characters that passed isHexDigit(); others would give a meaningless number.
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// True when every character of `text` is unreserved, a sub-delimiter, a well-formed %XX escape
// or one of `extra`.
bool isValidComponent(std::string_view text, std::string_view extra) {
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%4" has size 2, so i + 2 >= 2 refuses it before
      // text[2] is read.
      if (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) {
        return false;
      }
      i += 2;
      continue;
    }
    if (isUnreserved(c) || isSubDelim(c) || extra.find(c) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

bool isValidScheme(std::string_view scheme) {
  if (scheme.empty() || !isAlpha(scheme[0])) return false;
  for (char c : scheme) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// "[" IPv6address "]" or "[v" HEX "." … "]" (RFC 3986 IP-literal).
bool isValidIPLiteral(std::string_view literal) {
  if (literal.size() < 2 || literal.front() != '[' || literal.back() != ']') return false;
  std::string_view inside = literal.substr(1, literal.size() - 2);
  if (!inside.empty() && (inside[0] == 'v' || inside[0] == 'V')) {
    size_t dot = inside.find('.');
    // At least one hex digit must stand between "v" and ".", and something must follow the dot:
    // "v1.x" has its dot at 2 and passes, "v.x" has it at 1 and fails.
    if (dot == std::string_view::npos || dot < 2 || dot + 1 == inside.size()) return false;
    for (char c : inside.substr(1, dot - 1)) {
      if (!isHexDigit(c)) return false;
    }
    for (char c : inside.substr(dot + 1)) {
      if (!isUnreserved(c) && !isSubDelim(c) && c != ':') return false;
    }
    return true;
  }
  in6_addr address{};
  // inet_pton() needs a terminated string, which a view does not promise, hence the copy. Empty
  // brackets fail here as well.
  return ::inet_pton(AF_INET6, std::string(inside).c_str(), &address) == 1;
}

std::optional<std::string> validPort(std::string_view text) {
  // Five digits keep `value` at 99999 or less, so the sum below cannot overflow; the range check
  // then refuses 65536 and up.
  if (text.size() > 5) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (!isDigit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > 65535) return std::nullopt;
  return std::string(text);
}

// Works byte by byte, so a character of several UTF-8 bytes gets one escape per byte: "é" becomes
// "%C3%A9". "%" is escaped too, which means text that is already encoded would be encoded twice.
std::string encodeForPath(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(text.size());
  for (char c : text) {
    if (isPathAllowed(c)) {
      encoded.push_back(c);
      continue;
    }
    // Without the unsigned cast a byte above 0x7F could be negative and index outside kHex. A
    // space, 0x20, gives digits 2 and 0.
    const auto byte = static_cast<unsigned char>(c);
    encoded.push_back('%');
    encoded.push_back(kHex[byte >> 4]);
    encoded.push_back(kHex[byte & 0x0F]);
  }
  return encoded;
}

// Makes a single pass, so "%2541" becomes "%41" and not "A". A malformed escape is copied through
// unchanged.
std::string removingPercentEncoding(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && isHexDigit(text[i + 1]) &&
        isHexDigit(text[i + 2])) {
      decoded.push_back(static_cast<char>(hexValue(text[i + 1]) << 4 | hexValue(text[i + 2])));
      i += 2;
      continue;
    }
    decoded.push_back(text[i]);
  }
  return decoded;
}

// The encoded path split into its last segment and what comes before it, ignoring one trailing
// "/". For "/a/b/" that is ("/a/", "b").
struct LastSegment {
  // Both views point into the path given to splitLastSegment() and must not outlive it. `parent`
  // keeps its final "/", so parent + name, plus "/" when trailingSlash is set, restores the path.
  std::string_view parent;
  std::string_view name;
  bool trailingSlash;
};

LastSegment splitLastSegment(std::string_view path) {
  // The size test keeps the root from counting as a trailing slash: "/" splits into parent "/" and
  // an empty name.
  bool trailingSlash = path.size() > 1 && path.back() == '/';
  std::string_view body = trailingSlash ? path.substr(0, path.size() - 1) : path;
  size_t slash = body.rfind('/');
  if (slash == std::string_view::npos) return {{}, body, trailingSlash};
  return {body.substr(0, slash + 1), body.substr(slash + 1), trailingSlash};
}

// The position of the extension's "." in a segment, or npos when the segment has no extension.
size_t extensionDot(std::string_view name) {
  size_t dot = name.rfind('.');
  // ".profile" (dot at 0) and "name." (dot at the end) have no extension; "a.tar.gz" has only
  // "gz".
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) {
    return std::string_view::npos;
  }
  return dot;
}

// Removes "." and ".." segments. An absolute path never climbs above the root; a relative one
// keeps the ".." segments it cannot resolve.
std::string removeDotSegments(std::string_view path) {
  if (path.empty()) return {};
  const bool absolute = path.front() == '/';
  std::vector<std::string_view> segments;
  bool trailingSlash = false;
  size_t start = absolute ? 1 : 0;
  // The bound includes path.size() so that a path ending in "/" yields one last empty segment,
  // which is what sets trailingSlash.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    const bool last = end == path.size();
    // A final "." or ".." names a directory, so "/a/b/.." becomes "/a/" with its slash.
    trailingSlash = last && (segment.empty() || segment == "." || segment == "..");
    // A kept ".." must not be cancelled by the next one: "../x/../../y" drops only "x" and ends as
    // "../../y". For an absolute path with nothing left to remove, ".." falls through all branches
    // and vanishes.
    if (segment == ".." && !segments.empty() && segments.back() != "..") {
      segments.pop_back();
    } else if (segment == ".." && !absolute) {
      segments.push_back(segment);
    } else if (segment != "." && segment != ".." && !(last && segment.empty())) {
      // Empty segments inside the path are kept, so "/a//b" stays as it is.
      segments.push_back(segment);
    }
    start = end + 1;
  }
  std::string result = absolute ? "/" : "";
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) result.push_back('/');
    result.append(segments[i]);
  }
  // With no segments left, the root already has its slash, and a relative path would wrongly
  // become absolute.
  if (trailingSlash && !segments.empty()) result.push_back('/');
  return result;
}

}  // namespace

std::optional<std::string> percentEncodedForURLPath(std::string_view text) {
  // encodeForPath() would escape any bytes, so the UTF-8 check has to happen here.
  if (!UnicodeText::isValidUTF8(text)) return std::nullopt;
  return encodeForPath(text);
}

std::optional<URL> URL::fromString(std::string_view text) {
  if (text.empty()) return std::nullopt;
  URL url;
  std::string_view rest = text;

  size_t colon = rest.find(':');
  size_t delimiter = rest.find_first_of("/?#");
  // A colon counts as the scheme's end only before the first "/", "?" or "#": "a/b:c" is a
  // relative path, while "localhost:8080" parses as scheme "localhost" with path "8080".
  if (colon != std::string_view::npos && (delimiter == std::string_view::npos || colon < delimiter)) {
    // A first segment holding ":" is a scheme, or the text is no URI reference at all.
    if (!isValidScheme(rest.substr(0, colon))) return std::nullopt;
    url.scheme_ = std::string(rest.substr(0, colon));
    rest.remove_prefix(colon + 1);
  }

  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    rest.remove_prefix(authority.size());
    url.hasAuthority_ = true;
    // Splits at the last "@"; an earlier one lands in the user info, where it is not allowed, so
    // "a@b@c" is refused.
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view userInfo = authority.substr(0, at);
      if (!isValidComponent(userInfo, ":")) return std::nullopt;
      url.userInfo_ = std::string(userInfo);
      authority.remove_prefix(at + 1);
    }
    std::string_view host = authority;
    // An IP literal contains colons, so the port is looked for only after "]": "[::1]:80" gives
    // host "[::1]" and the rest ":80".
    if (!authority.empty() && authority.front() == '[') {
      size_t close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      host = authority.substr(0, close + 1);
      if (!isValidIPLiteral(host)) return std::nullopt;
    } else {
      host = authority.substr(0, authority.find(':'));
      if (!isValidComponent(host, "")) return std::nullopt;
    }
    std::string_view afterHost = authority.substr(host.size());
    if (!afterHost.empty()) {
      if (afterHost.front() != ':') return std::nullopt;
      std::optional<std::string> port = validPort(afterHost.substr(1));
      if (!port) return std::nullopt;
      url.portText_ = std::move(port);
    }
    url.host_ = std::string(host);
  }

  size_t pathEnd = rest.find_first_of("?#");
  std::string_view path = rest.substr(0, pathEnd);
  if (!isValidComponent(path, ":@/")) return std::nullopt;
  url.path_ = std::string(path);
  rest.remove_prefix(path.size());

  if (!rest.empty() && rest.front() == '?') {
    size_t end = rest.find('#');
    // Position 0 is the "?", so the length is end - 1. For "?a=1#f", end is 4, the query is "a=1",
    // and removing 3 + 1 characters leaves "#f".
    std::string_view query = rest.substr(1, end == std::string_view::npos ? end : end - 1);
    if (!isValidComponent(query, ":@/?")) return std::nullopt;
    url.query_ = std::string(query);
    rest.remove_prefix(query.size() + 1);
  }
  // Whatever remains starts with "#". A second "#" is not an allowed character and makes the parse
  // fail.
  if (!rest.empty()) {
    std::string_view fragment = rest.substr(1);
    if (!isValidComponent(fragment, ":@/?")) return std::nullopt;
    url.fragment_ = std::string(fragment);
  }
  url.rebuild();
  return url;
}

URL URL::fileURL(const std::filesystem::path& path, bool isDirectory) {
  std::string text = path.string();
  if (text.empty() || text.front() != '/') {
    // The error_code overload reports an unavailable current directory without throwing.
    std::error_code error;
    std::filesystem::path current = std::filesystem::current_path(error);
    if (!error) text = (current / path).string();
  }
  if (isDirectory && (text.empty() || text.back() != '/')) text.push_back('/');
  URL url;
  url.scheme_ = "file";
  url.hasAuthority_ = true;
  url.path_ = encodeForPath(text);
  url.rebuild();
  return url;
}

void URL::rebuild() {
  std::string text;
  if (scheme_) text += *scheme_ + ":";
  if (hasAuthority_) {
    text += "//";
    if (userInfo_) text += *userInfo_ + "@";
    text += host_;
    if (portText_) text += ":" + *portText_;
  }
  text += path_;
  if (query_) text += "?" + *query_;
  if (fragment_) text += "#" + *fragment_;
  absoluteString_ = std::move(text);
}

// Expects a path that is already percent-encoded; nothing is escaped here.
URL URL::withPath(std::string encodedPath) const {
  URL copy = *this;
  // With an authority the path must be empty or absolute.
  if (hasAuthority_ && !encodedPath.empty() && encodedPath.front() != '/') {
    encodedPath.insert(encodedPath.begin(), '/');
  }
  copy.path_ = std::move(encodedPath);
  copy.rebuild();
  return copy;
}

std::optional<std::string> URL::host() const {
  if (!hasAuthority_ || host_.empty()) return std::nullopt;
  if (host_.front() == '[') return host_.substr(1, host_.size() - 2);
  return removingPercentEncoding(host_);
}

std::optional<int> URL::port() const {
  if (!portText_ || portText_->empty()) return std::nullopt;
  // Cannot throw: validPort() let through at most five decimal digits.
  return std::stoi(*portText_);
}

std::string URL::path() const {
  std::string decoded = removingPercentEncoding(path_);
  if (decoded.size() > 1 && decoded.back() == '/') decoded.pop_back();
  return decoded;
}

bool URL::isFileURL() const {
  if (!scheme_ || scheme_->size() != 4) return false;
  std::string lower;
  // Setting bit 0x20 lower-cases ASCII letters; the digits, "+", "-" and "." a scheme may also
  // hold already have that bit.
  for (char c : *scheme_) lower.push_back(static_cast<char>(c | 0x20));
  return lower == "file";
}

bool URL::hasDirectoryPath() const { return !path_.empty() && path_.back() == '/'; }

std::string URL::lastPathComponent() const {
  if (path_ == "/") return "/";
  // Splits before decoding, so an escaped slash does not divide: "a%2Fb" is one component, "a/b".
  return removingPercentEncoding(splitLastSegment(path_).name);
}

std::string URL::pathExtension() const {
  std::string_view name = splitLastSegment(path_).name;
  size_t dot = extensionDot(name);
  if (dot == std::string_view::npos) return {};
  return removingPercentEncoding(name.substr(dot + 1));
}

URL URL::appendingPathComponent(std::string_view component, bool isDirectory) const {
  std::string path = path_;
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path += encodeForPath(component);
  if (isDirectory && (path.empty() || path.back() != '/')) path.push_back('/');
  return withPath(std::move(path));
}

// The extension goes before a trailing slash: "/a/b/" plus "gz" gives "/a/b.gz/".
URL URL::appendingPathExtension(std::string_view extension) const {
  LastSegment last = splitLastSegment(path_);
  if (last.name.empty() || extension.empty()) return *this;
  std::string path = std::string(last.parent) + std::string(last.name) + "." +
                     encodeForPath(extension);
  if (last.trailingSlash) path.push_back('/');
  return withPath(std::move(path));
}

URL URL::deletingLastPathComponent() const {
  if (path_.empty() || path_ == "/") return *this;
  return withPath(std::string(splitLastSegment(path_).parent));
}

// Removes one extension only, so "/a/b.tar.gz" becomes "/a/b.tar", and keeps a trailing slash.
URL URL::deletingPathExtension() const {
  LastSegment last = splitLastSegment(path_);
  size_t dot = extensionDot(last.name);
  if (dot == std::string_view::npos) return *this;
  std::string path = std::string(last.parent) + std::string(last.name.substr(0, dot));
  if (last.trailingSlash) path.push_back('/');
  return withPath(std::move(path));
}

// Works on the text alone: "link/.." disappears even when "link" is a symbolic link to somewhere
// else.
URL URL::standardized() const { return withPath(removeDotSegments(path_)); }

URL URL::resolvingSymlinksInPath() const {
  if (!isFileURL()) return *this;
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(path(), error);
  // If the file system cannot resolve the path, the result falls back to the purely textual
  // clean-up.
  if (error) return standardized();
  std::string text = resolved.string();
  if (text.size() > 1 && text.back() == '/') text.pop_back();
  // path() dropped the escapes and the trailing slash; fileURL() escapes again, and
  // hasDirectoryPath() brings the slash back.
  return fileURL(text, hasDirectoryPath());
}

}  // namespace platform
