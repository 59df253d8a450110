#include "Foundation/URL.h"

#include <gtest/gtest.h>

#include "TemporaryDirectory.h"

namespace {

using platform::URL;

TEST(URLTests, ParsesURIReferencesAndRefusesMalformedText) {
  struct Case {
    const char* text;
    bool valid;
    std::optional<std::string> scheme = {};
    std::optional<std::string> host = {};
    std::optional<int> port = {};
    std::string path = {};
    std::optional<std::string> query = {};
  };
  const Case cases[] = {
      {"https://hub.example.com/api/models/owner/name/tree/main", true, "https",
       "hub.example.com", {}, "/api/models/owner/name/tree/main"},
      {"http://proxy.local:3128", true, "http", "proxy.local", 3128, ""},
      {"http://user:pa%20ss@10.0.0.1:8080/", true, "http", "10.0.0.1", 8080, "/"},
      {"http://[::1]:9000/x", true, "http", "::1", 9000, "/x"},
      {"http://host:/", true, "http", "host", {}, "/"},
      {"/api/models/owner/name/tree/main", true, {}, {}, {}, "/api/models/owner/name/tree/main"},
      {"https://h/a%20b/?x=1&y=%2F#top", true, "https", "h", {}, "/a b", "x=1&y=%2F"},
      {"file:///tmp/a%20b", true, "file", {}, {}, "/tmp/a b"},
      {"mailto:someone@example.com", true, "mailto", {}, {}, "someone@example.com"},
      {"proxy.local:3128", true, "proxy.local", {}, {}, "3128"},
      {"", false},
      {"https://hub.example.com/a b", false},
      {"https://hub.example.com/%zz", false},
      {"https://hub.example.com/%4", false},
      {"https://hub.example.com/caf\xC3\xA9", false},
      {"https://hub.example.com/a{b}", false},
      {"http://host:port/", false},
      {"http://host:70000/", false},
      {"http://[::1/", false},
      {"http://[not-an-address]/", false},
      {"http://a b.com/", false},
      {"http://h/#a#b", false},
      {"1http://x", false},
      {":relative", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<URL> url = URL::fromString(c.text);
    ASSERT_EQ(url.has_value(), c.valid);
    if (!url) continue;
    EXPECT_EQ(url->absoluteString(), c.text);
    EXPECT_EQ(url->scheme(), c.scheme);
    EXPECT_EQ(url->host(), c.host);
    EXPECT_EQ(url->port(), c.port);
    EXPECT_EQ(url->path(), c.path);
    EXPECT_EQ(url->query(), c.query);
  }
}

TEST(URLTests, PathOperationsWorkOnThePathComponent) {
  const URL model = URL::fileURL("/models/parakeet/Encoder.mlmodelc");
  const URL remote = *URL::fromString("https://h/owner/name/resolve/main/dir/?download=1");
  struct Case {
    const char* name;
    std::string actual;
    std::string expected;
  };
  const Case cases[] = {
      {"file absoluteString", model.absoluteString(), "file:///models/parakeet/Encoder.mlmodelc"},
      {"lastPathComponent", model.lastPathComponent(), "Encoder.mlmodelc"},
      {"pathExtension", model.pathExtension(), "mlmodelc"},
      {"deletingPathExtension", model.deletingPathExtension().path(), "/models/parakeet/Encoder"},
      {"deletingLastPathComponent", model.deletingLastPathComponent().absoluteString(),
       "file:///models/parakeet/"},
      {"appending an escaped component",
       model.appendingPathComponent("weights/a b#1.bin").absoluteString(),
       "file:///models/parakeet/Encoder.mlmodelc/weights/a%20b%231.bin"},
      {"appending extensions",
       URL::fileURL("/m/x.bin").appendingPathExtension("partial").appendingPathExtension("etag").path(),
       "/m/x.bin.partial.etag"},
      {"hidden name has no extension", URL::fileURL("/m/.sonarelle-revision").pathExtension(), ""},
      {"root", URL::fileURL("/").lastPathComponent(), "/"},
      {"root parent", URL::fileURL("/").deletingLastPathComponent().path(), "/"},
      {"directory URL", URL::fileURL("/m/Models", true).absoluteString(), "file:///m/Models/"},
      {"directory path", URL::fileURL("/m/Models/").path(), "/m/Models"},
      {"remote last component", remote.lastPathComponent(), "dir"},
      {"remote keeps its query", remote.appendingPathComponent("f.json").absoluteString(),
       "https://h/owner/name/resolve/main/dir/f.json?download=1"},
      {"standardized", URL::fileURL("/a/b/../c/./d/").standardized().absoluteString(),
       "file:///a/c/d/"},
      {"standardized above root", URL::fileURL("/../a/..").standardized().path(), "/"},
      {"relative file path", URL::fileURL("rel/x").path(),
       (std::filesystem::current_path() / "rel/x").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.actual, c.expected);
  }
  EXPECT_TRUE(URL::fromString("FILE:///x")->isFileURL());
  EXPECT_FALSE(remote.isFileURL());
}

TEST(URLTests, PercentEncodesWithThePathAllowedSet) {
  EXPECT_EQ(platform::percentEncodedForURLPath("dir/a b;c?d#e%f[g].bin"),
            "dir/a%20b%3Bc%3Fd%23e%25f%5Bg%5D.bin");
  EXPECT_EQ(platform::percentEncodedForURLPath("!$&'()*+,-.:=@_~"), "!$&'()*+,-.:=@_~");
  EXPECT_EQ(platform::percentEncodedForURLPath("caf\xC3\xA9"), "caf%C3%A9");
  EXPECT_EQ(platform::percentEncodedForURLPath("bad\xFF"), std::nullopt);
  EXPECT_EQ(platform::percentEncodedForURLPath("\xED\xA0\x80"), std::nullopt);  // a surrogate
}

TEST(URLTests, ResolvesLinksAsFarAsThePathExists) {
  platform::testing::TemporaryDirectory root;
  std::filesystem::create_directory(root / "real");
  std::filesystem::create_symlink(root / "real", root / "link");
  const URL package = URL::fileURL(root / "link/../link/Model.mlpackage");
  const std::filesystem::path canonicalRoot = std::filesystem::canonical(root.path());
  EXPECT_EQ(package.resolvingSymlinksInPath().path(),
            (canonicalRoot / "real/Model.mlpackage").string());
}

}  // namespace
