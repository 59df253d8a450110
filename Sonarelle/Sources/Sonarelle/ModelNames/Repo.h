// Repo is the catalogue of every model repository the toolkit can fetch from the model hub. An
// engine's loader names one case; from it the download and cache code takes the hub repository
// and revision to fetch (`remotePath`, `revision`), the folder of that repository that holds the
// case's files (`subPath`) and the local folder under the models directory (`folderName`).
// Every member is pure and may be called from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace sonarelle {

class Repo {
 public:
  // The cases in catalogue order, which is also the order of allCases().
  enum Case : std::uint8_t {
    zevS1Forms,
    vad,
    vesqua,
    parakeetV3,
    parakeetRedux,
    parakeetUltra,
    tamsic2,
    tamsic25,
    velm3,
    velm3Clean,
    parakeetV2,
    parakeetCtc110m,
    parakeetCtc06b,
    senseVoiceSmall,
    nemotron35TranscribeLite,
    lfm3Audio,
    lfm3AudioCoreAI,
    campPlus,
    fsmnVad,
    paraformerLargeZh,
    parakeetJa,
    parakeetEou160,
    parakeetEou320,
    parakeetEou1280,
    nemotronStreaming2240,
    nemotronStreaming1120,
    nemotronStreaming560,
    parakeetUnified,
    nemotronUnified,
    nemotronMultilingual,
    diarizer,
    kokoro,
    kokoroAne,
    kokoroAneZh,
    kokoroAneJa,
    sortformer,
    nemotron3Diarization,
    lseendAmi,
    lseendCallHome,
    lseendDihard2,
    lseendDihard3,
    pocketTts,
    multilingualG2p,
    parakeetTdtCtc110m,
    cohereTranscribeCoreml,
    canary1bV2,
    styletts2,
    supertonic3,
    neuTts,
    luxtts,
    ombrinMicro,
    ombrinNano,
    lunvyInt8,
    lunvyFp32,
    lunvyV12Int8,
    lunvyV12Fp32,
    chatterbox,
    chatterboxNano,
  };
  static constexpr std::size_t caseCount = 58;

  // The hub account that owns the repository of `tamsic25`; every other repository belongs to
  // the toolkit's own account.
  static constexpr std::string_view tamsic25Owner = "Lindqvale";
  // Commit ids pinned for `tamsic25` and `diarizer`; every other case fetches "main".
  static constexpr std::string_view tamsic25Revision = "4799444f18f3ea377e87ec880516cbb7778efdb5";
  static constexpr std::string_view diarizerRevision = "10f759f4bf1800d58a47921f86ec00ace557b790";

  constexpr Repo(Case value) : value_(value) {}
  constexpr operator Case() const { return value_; }

  // All 58 cases in catalogue order.
  static const std::array<Repo, caseCount>& allCases();
  // The case whose rawValue() equals `rawValue` byte for byte, or none.
  static std::optional<Repo> fromRawValue(std::string_view rawValue);

  // The hub path: owner, "/", repository name and, for a case that takes one folder of a
  // repository, "/" and that folder. Unique per case.
  std::string_view rawValue() const;
  // The repository's name without the owner; mostly includes the folder part.
  std::string_view name() const;
  // Owner, "/" and repository name: the hub repository that listings and downloads address.
  std::string_view remotePath() const;
  // The folder inside the hub repository that holds this case's files; none when the case owns
  // the whole repository. A file's path in the repository is subPath + "/" + its name.
  std::optional<std::string_view> subPath() const;
  // The case's folder under the models directory, relative; may contain "/".
  std::string_view folderName() const;
  // "main", or a pinned commit id.
  std::string_view revision() const;

 private:
  Case value_;
};

}  // namespace sonarelle

// Hashes the raw value, so equal cases hash equally.
template <>
struct std::hash<sonarelle::Repo> {
  std::size_t operator()(sonarelle::Repo repo) const noexcept {
    return std::hash<std::string_view>{}(repo.rawValue());
  }
};
