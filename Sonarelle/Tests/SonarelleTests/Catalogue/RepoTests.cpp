/*
 * Checks the rules that tie together the texts of each repository case: raw value, remote path,
 * sub-path, name, folder name and revision. Most tests walk Repo::allCases(), so a new case is
 * held to the rules at once, and the cases that break a rule are listed by hand in the test
 * concerned. The lookup tests go the other way, from text to case, and accept only an exact raw
 * value. Adding a case therefore means updating the fixed counts and, where it departs from a
 * rule, the exception lists.
 */
#include "ModelNames/Repo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <unordered_set>

namespace sonarelle {
namespace {

// Labels failures inside the loops, which would otherwise not say which repository broke the rule.
std::string trace(Repo repo) { return std::string(repo.rawValue()); }

// Accepts only a full 40-digit hash in lower case, so a branch name, a shortened hash or
// upper-case digits fail.
bool isCommitId(std::string_view text) {
  return text.size() == 40 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

TEST(RepoTests, EveryCaseRoundTripsThroughItsRawValue) {
  ASSERT_EQ(Repo::allCases().size(), 58u);
  for (Repo repo : Repo::allCases()) {
    SCOPED_TRACE(trace(repo));
    std::optional<Repo> parsed = Repo::fromRawValue(repo.rawValue());
    // This must be an ASSERT, since the next line dereferences the optional.
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, repo);
  }
}

TEST(RepoTests, RawValuesAndFolderNamesAreUnique) {
  // These containers hold views, not copies, so the text behind rawValue(), folderName() and
  // name() has to outlive the loop's own Repo.
  std::set<std::string_view> rawValues;
  std::set<std::string_view> folderNames;
  std::map<std::string_view, int> nameUses;
  for (Repo repo : Repo::allCases()) {
    SCOPED_TRACE(trace(repo));
    // insert() reports false in its second member when the text is already there, so the second
    // user of a duplicate is the one named in the failure.
    EXPECT_TRUE(rawValues.insert(repo.rawValue()).second);
    EXPECT_TRUE(folderNames.insert(repo.folderName()).second);
    ++nameUses[repo.name()];
  }
  // Only the two folders of one repository share a name.
  for (const auto& [name, uses] : nameUses) {
    EXPECT_EQ(uses, name == "velm-3.0-coreml" ? 2 : 1) << name;
  }
}

TEST(RepoTests, SubPathIsPresentExactlyWhenTheRemotePathDiffersFromTheRawValue) {
  std::set<std::string_view> roots;
  for (Repo repo : Repo::allCases()) {
    SCOPED_TRACE(trace(repo));
    const std::string remote(repo.remotePath());
    // A sub-path marks a case that is one folder of a larger repository.
    // "Kestrelvane/kokoro-82m-coreml/ANE" has the remote path "Kestrelvane/kokoro-82m-coreml" and
    // the sub-path "ANE".
    EXPECT_EQ(repo.subPath().has_value(), repo.remotePath() != repo.rawValue());
    if (!repo.subPath()) {
      // remotePath is the owner and the name.
      const std::string owner = repo == Repo::tamsic25 ? std::string(Repo::tamsic25Owner)
                                                       : std::string("Kestrelvane");
      EXPECT_EQ(remote, owner + "/" + std::string(repo.name()));
      continue;
    }
    roots.insert(repo.remotePath());
    EXPECT_TRUE(repo.rawValue().starts_with(remote + "/"));
    // The raw value of these three need not end in the sub-path, so they are held only to the
    // prefix check above.
    const bool folderRenamed = repo == Repo::nemotronStreaming2240 ||
                               repo == Repo::nemotronStreaming1120 ||
                               repo == Repo::nemotronStreaming560;
    if (folderRenamed) continue;
    EXPECT_EQ(std::string(repo.rawValue()), remote + "/" + std::string(*repo.subPath()));
  }
  // Ten hub repositories are split into folders; only one of their roots is itself a case.
  EXPECT_EQ(roots.size(), 10u);
  for (std::string_view root : roots) {
    SCOPED_TRACE(std::string(root));
    std::optional<Repo> rootCase = Repo::fromRawValue(root);
    EXPECT_EQ(rootCase.has_value(), root == "Kestrelvane/kokoro-82m-coreml");
  }
}

std::string withoutCoremlSuffixes(std::string_view name) {
  std::string text(name);
  // Each pass removes seven characters, the length of "-coreml", until none is left. The suffix
  // goes wherever it stands, not just at the end: "kokoro-82m-coreml/ANE" becomes
  // "kokoro-82m/ANE".
  for (size_t at; (at = text.find("-coreml")) != std::string::npos;) text.erase(at, 7);
  return text;
}

TEST(RepoTests, NamesAndFolderNamesFollowTheirRulesOutsideTheListedExceptions) {
  // Cases listed here skip the folder-name rule only. velm3 is not among them, so its folder name
  // must still follow from its name.
  const std::set<Repo::Case> explicitFolderNames = {
      Repo::velm3Clean,        Repo::parakeetCtc110m,       Repo::parakeetCtc06b,
      Repo::parakeetJa,        Repo::parakeetEou160,        Repo::parakeetEou320,
      Repo::parakeetEou1280,   Repo::nemotronStreaming2240, Repo::nemotronStreaming1120,
      Repo::nemotronStreaming560, Repo::nemotronUnified,    Repo::nemotronMultilingual,
      Repo::kokoro,            Repo::kokoroAne,             Repo::kokoroAneZh,
      Repo::kokoroAneJa,       Repo::sortformer,            Repo::lseendAmi,
      Repo::lseendCallHome,    Repo::lseendDihard2,         Repo::lseendDihard3,
      Repo::cohereTranscribeCoreml, Repo::styletts2,        Repo::ombrinMicro,
      Repo::ombrinNano,        Repo::lunvyInt8,             Repo::lunvyFp32,
      Repo::lunvyV12Int8,      Repo::lunvyV12Fp32,
  };
  for (Repo repo : Repo::allCases()) {
    SCOPED_TRACE(trace(repo));
    const std::string_view raw = repo.rawValue();
    if (repo != Repo::velm3 && repo != Repo::velm3Clean) {
      // The cut is at the first slash, so a sub-folder stays part of the name:
      // "Kestrelvane/kokoro-82m-coreml/ANE" gives "kokoro-82m-coreml/ANE".
      EXPECT_EQ(repo.name(), raw.substr(raw.find('/') + 1));
    }
    if (!explicitFolderNames.contains(repo)) {
      EXPECT_EQ(repo.folderName(), withoutCoremlSuffixes(repo.name()));
    }
  }
}

TEST(RepoTests, OnlyTwoCasesPinARevision) {
  for (Repo repo : Repo::allCases()) {
    SCOPED_TRACE(trace(repo));
    if (repo == Repo::tamsic25 || repo == Repo::diarizer) {
      EXPECT_TRUE(isCommitId(repo.revision())) << repo.revision();
    } else {
      EXPECT_EQ(repo.revision(), "main");
    }
  }
  EXPECT_EQ(Repo(Repo::tamsic25).revision(), Repo::tamsic25Revision);
  EXPECT_EQ(Repo(Repo::diarizer).revision(), Repo::diarizerRevision);
  // Catches one hash pasted over the other, which the checks above would let through.
  EXPECT_NE(Repo::tamsic25Revision, Repo::diarizerRevision);
}

TEST(RepoTests, RawValueLookupIsExact) {
  struct Row {
    const char* text;
    std::optional<Repo> expected;
  };
  // The near misses show that the lookup does not fold case, trim spaces or drop a trailing slash.
  // The root of a split repository is found only when it is a case itself: the kokoro root is, the
  // velm root is not.
  const Row rows[] = {
      {"Kestrelvane/kokoro-82m-coreml", Repo::kokoro},
      {"Kestrelvane/kokoro-82m-coreml/ANE", Repo::kokoroAne},
      {"Kestrelvane/velm-3.0-coreml", std::nullopt},
      {"kestrelvane/silero-vad-coreml", std::nullopt},
      {"Kestrelvane/Silero-VAD-coreml", std::nullopt},
      {"Kestrelvane/silero-vad-coreml/", std::nullopt},
      {" Kestrelvane/silero-vad-coreml", std::nullopt},
      {"Kestrelvane/nemotron-speech-streaming-en-0.6b-coreml/nemotron_coreml_560ms", std::nullopt},
      {"Kestrelvane/tamsic-2.5-coreml", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(Repo::fromRawValue(row.text), row.expected);
  }
  // The same name is found under tamsic25Owner, while the row above with the usual owner finds
  // nothing.
  std::optional<Repo> tamsic =
      Repo::fromRawValue(std::string(Repo::tamsic25Owner) + "/tamsic-2.5-coreml");
  EXPECT_EQ(tamsic, Repo::tamsic25);
}

TEST(RepoTests, EqualCasesHashEqually) {
  std::unordered_set<Repo> set(Repo::allCases().begin(), Repo::allCases().end());
  EXPECT_EQ(set.size(), 58u);
  // Finding a parsed value in the set needs both the hash and operator== to agree with those of
  // the listed case.
  EXPECT_EQ(set.count(*Repo::fromRawValue("Kestrelvane/ls-eend-coreml/optimized/ch")), 1u);
  // The hash is that of the raw value's text, so renaming a raw value changes it.
  EXPECT_EQ(std::hash<Repo>{}(Repo::vad), std::hash<std::string_view>{}("Kestrelvane/silero-vad-coreml"));
}

}  // namespace
}  // namespace sonarelle
