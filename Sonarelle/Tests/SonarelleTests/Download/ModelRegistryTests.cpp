#include "ModelRegistry/ModelRegistry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "Logging/LogCapture.h"
#include "ScopedEnvironment.h"
#include "Shared/AppLogger.h"

namespace {

namespace ModelRegistry = sonarelle::ModelRegistry;
using platform::ConnectionProxyDictionary;
using sonarelle::testing::ScopedEnvironment;

// The registry's warnings and infos, in order.
std::vector<std::string> registryMessages(const platform::LogCapture& capture) {
  std::vector<std::string> messages;
  for (const platform::LogRecord& record : capture.records()) {
    if (record.category == "ModelRegistry") messages.push_back(record.message);
  }
  return messages;
}

TEST(ModelRegistryTests, BaseURLFollowsTheVariablesAtEveryRead) {
  struct Case {
    std::optional<std::string> registry, modelRegistry;
    std::string expectedBase;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, ModelRegistry::defaultBaseURL()},
      {std::nullopt, "http://mirror.test", "http://mirror.test"},
      {"http://first.test", "http://mirror.test", "http://first.test"},
      {"", "http://mirror.test", ""},
      {"http://slash.test/", std::nullopt, "http://slash.test/"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.expectedBase);
    ScopedEnvironment environment;
    environment.set("REGISTRY_URL", row.registry);
    environment.set("MODEL_REGISTRY_URL", row.modelRegistry);
    EXPECT_EQ(ModelRegistry::baseURL(), row.expectedBase);
    EXPECT_EQ(ModelRegistry::apiModels("o/n", "tree/main").absoluteString(),
              row.expectedBase + "/api/models/o/n/tree/main");
  }
  EXPECT_EQ(ModelRegistry::defaultBaseURL().back() == '/', false);
}

TEST(ModelRegistryTests, AWrittenBaseURLWinsOverTheVariablesForTheRestOfTheProcess) {
  // The write cannot be undone, so it happens in a child process of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ScopedEnvironment environment;
        environment.set("REGISTRY_URL", "http://variable.test");
        ModelRegistry::setBaseURL("http://written.test");
        bool kept = ModelRegistry::baseURL() == "http://written.test";
        environment.set("REGISTRY_URL", "http://changed.test");
        environment.set("MODEL_REGISTRY_URL", "http://other.test");
        kept = kept && ModelRegistry::baseURL() == "http://written.test";
        std::exit(kept ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ModelRegistryTests, URLsJoinTheirPiecesLiterallyAndRefuseWhatDoesNotParse) {
  ScopedEnvironment environment;
  environment.set("REGISTRY_URL", "https://hub.test");
  environment.set("MODEL_REGISTRY_URL", std::nullopt);
  ModelRegistry::setRepoOverrides({{"owner/name", "mirror/name"}});
  EXPECT_EQ(ModelRegistry::resolveModel("owner/name", "a/b.bin", "main").absoluteString(),
            "https://hub.test/mirror/name/resolve/main/a/b.bin");
  EXPECT_EQ(ModelRegistry::apiModels("owner/name", "tree/rev/folder").absoluteString(),
            "https://hub.test/api/models/mirror/name/tree/rev/folder");
  // Datasets are never rewritten.
  EXPECT_EQ(ModelRegistry::apiDatasets("owner/name", "tree/main").absoluteString(),
            "https://hub.test/api/datasets/owner/name/tree/main");
  EXPECT_EQ(ModelRegistry::resolveDataset("owner/name", "x.json", "v1").absoluteString(),
            "https://hub.test/datasets/owner/name/resolve/v1/x.json");
  EXPECT_EQ(ModelRegistry::resolveDatasetBase("owner/name", "v1"),
            "https://hub.test/datasets/owner/name/resolve/v1");
  ModelRegistry::setRepoOverrides({});

  try {
    ModelRegistry::resolveModel("owner/name", "a file.bin", "main");
    ADD_FAILURE() << "a space parsed";
  } catch (const ModelRegistry::Error& error) {
    EXPECT_EQ(error.text(), "https://hub.test/owner/name/resolve/main/a file.bin");
    EXPECT_EQ(error.errorDescription(),
              "Invalid URL construction: https://hub.test/owner/name/resolve/main/a file.bin");
  }
}

TEST(ModelRegistryTests, OverridesUseTheLongestKeyThatMatchesAtASlashBoundary) {
  ModelRegistry::setRepoOverrides({{"owner", "team"}, {"owner/name", "mirror/name"}});
  ModelRegistry::setRevisionOverrides({{"owner", "branch"}, {"owner/name", "0123abcd"}});
  struct Case {
    const char* id;
    const char* mappedPath;
    const char* mappedRevision;
  };
  const std::vector<Case> cases = {
      {"owner/name", "mirror/name", "0123abcd"},
      {"owner/name/variant", "mirror/name/variant", "0123abcd"},
      {"owner/name2", "team/name2", "branch"},
      {"owner/name-large", "team/name-large", "branch"},
      {"ownerx/name", "ownerx/name", "main"},
      {"other/name", "other/name", "main"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.id);
    EXPECT_EQ(ModelRegistry::mapRepoPath(row.id), row.mappedPath);
    EXPECT_EQ(ModelRegistry::mapRevision(row.id, "main"), row.mappedRevision);
  }
  ModelRegistry::setRepoOverrides({});
  ModelRegistry::setRevisionOverrides({});
  EXPECT_EQ(ModelRegistry::mapRepoPath("owner/name"), "owner/name");
  EXPECT_EQ(ModelRegistry::mapRevision("owner/name", "main"), "main");
}

TEST(ModelRegistryTests, ProxyDictionaryComesFromTheTwoLowerCaseVariables) {
  sonarelle::AppLogger::setMirrorsToConsole(false);
  ConnectionProxyDictionary https = {{platform::kCFNetworkProxiesHTTPSEnable, true},
                                     {platform::kCFNetworkProxiesHTTPSProxy, std::string("p.test")},
                                     {platform::kCFNetworkProxiesHTTPSPort, 8443}};
  ConnectionProxyDictionary both = https;
  both[platform::kCFNetworkProxiesHTTPEnable] = true;
  both[platform::kCFNetworkProxiesHTTPProxy] = std::string("q.test");
  both[platform::kCFNetworkProxiesHTTPPort] = 3128;

  struct Case {
    const char* name;
    std::optional<std::string> httpsProxy, httpProxy, upperHTTPSProxy;
    std::optional<ConnectionProxyDictionary> expected;
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases = {
      {"https only", "http://p.test:8443", std::nullopt, std::nullopt, https,
       {"Configured HTTPS proxy: p.test:8443"}},
      {"both", "http://p.test:8443", "http://q.test:3128/ignored", std::nullopt, both,
       {"Configured HTTPS proxy: p.test:8443", "Configured HTTP proxy: q.test:3128"}},
      {"no port", "http://p.test", std::nullopt, std::nullopt, std::nullopt,
       {"Invalid HTTPS proxy URL: http://p.test"}},
      {"credentials kept out of the warning", std::nullopt, "http://user:secret@q.test",
       std::nullopt, std::nullopt, {"Invalid HTTP proxy URL: http://q.test"}},
      {"upper case is not read", std::nullopt, std::nullopt, "http://p.test:8443", std::nullopt,
       {}},
      {"none", std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    ScopedEnvironment environment;
    environment.set("https_proxy", row.httpsProxy);
    environment.set("http_proxy", row.httpProxy);
    environment.set("HTTPS_PROXY", row.upperHTTPSProxy);
    platform::LogCapture capture;
    EXPECT_EQ(ModelRegistry::configureProxySettings(), row.expected);
    EXPECT_EQ(registryMessages(capture), row.messages);
  }

  platform::LogCapture capture;
  EXPECT_FALSE(ModelRegistry::parseProxyURL("http://p.test:8443", "SOCKS"));
  EXPECT_TRUE(capture.records().empty());
  sonarelle::AppLogger::setMirrorsToConsole(true);
}

}  // namespace
