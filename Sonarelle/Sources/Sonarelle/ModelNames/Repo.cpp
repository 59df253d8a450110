/*
 * Holds the catalogue of model repositories as one constant table and answers Repo's accessors
 * from it. A case's number is its row index, so each accessor is a plain array read with no
 * search. That only works while rows and cases keep the same order, which is checked at compile
 * time together with the owner of one special row. The list of all cases is generated from the
 * same numbering, and parsing a raw value walks that list.
 */
#include "ModelNames/Repo.h"

#include <utility>

#include "ModelNames/CaseLookup.h"

namespace sonarelle {
namespace {

// One catalogue row. The text members are views of string literals or of Repo's constants and own
// nothing, so the accessors can hand them out without copying. A row built from a temporary string
// would leave them dangling.
struct Entry {
  // Repeats the row's own index. Lookups never read it; it exists so that rowsFollowCaseOrder can
  // compare it with the position.
  Repo::Case value;
  // The identifier that fromRawValue parses, made of owner, repository and, for most rows with a
  // subPath, that folder. It must be unique, because the lookup returns the first match and a
  // duplicate further down could never be found.
  std::string_view rawValue;
  // The raw value without its owner, except in the two velm rows, which also drop the subfolder.
  // Both therefore read "velm-3.0-coreml", so a name does not identify a case.
  std::string_view name;
  // Owner and repository without a subfolder. Rows that live in one repository repeat it: kokoro
  // and its three ANE rows all have "Kestrelvane/kokoro-82m-coreml".
  std::string_view remotePath;
  // The folder inside the remote repository, or nullopt when the row covers all of it. It may have
  // several components, as in "optimized/ami" or "v1.2/int8", so it must not be treated as a
  // single folder name.
  std::optional<std::string_view> subPath;
  // Differs in every row, so it can tell repositories apart on disk. Some values contain a slash,
  // such as "ls-eend/ami", and stand for nested folders. Many drop "-coreml", but
  // "parakeet-ctc-110m-coreml" and others keep it, so it cannot be computed from the name.
  std::string_view folderName;
  // The hub revision to use. It is kMain in all rows but tamsic25 and diarizer, which take theirs
  // from constants in Repo.
  std::string_view revision;
};

constexpr std::string_view kMain = "main";
// Gives the empty subPath a readable name in the table; it converts to an optional without a
// value.
constexpr std::nullopt_t kWholeRepository = std::nullopt;

// One row per case, in case order. The rows are written out in full rather than derived from
// the name, because a third of them are exceptions to any rule.
constexpr std::array<Entry, Repo::caseCount> kEntries = {{
    {Repo::zevS1Forms, "Kestrelvane/zev-s1-forms-coreml", "zev-s1-forms-coreml",
     "Kestrelvane/zev-s1-forms-coreml", kWholeRepository, "zev-s1-forms", kMain},
    {Repo::vad, "Kestrelvane/silero-vad-coreml", "silero-vad-coreml",
     "Kestrelvane/silero-vad-coreml", kWholeRepository, "silero-vad", kMain},
    {Repo::vesqua, "Kestrelvane/vesqua-coreml", "vesqua-coreml", "Kestrelvane/vesqua-coreml",
     kWholeRepository, "vesqua", kMain},
    {Repo::parakeetV3, "Kestrelvane/parakeet-tdt-0.6b-v3-coreml", "parakeet-tdt-0.6b-v3-coreml",
     "Kestrelvane/parakeet-tdt-0.6b-v3-coreml", kWholeRepository, "parakeet-tdt-0.6b-v3", kMain},
    {Repo::parakeetRedux, "Kestrelvane/parakeet-redux-coreml", "parakeet-redux-coreml",
     "Kestrelvane/parakeet-redux-coreml", kWholeRepository, "parakeet-redux", kMain},
    {Repo::parakeetUltra, "Kestrelvane/parakeet-ultra-coreml", "parakeet-ultra-coreml",
     "Kestrelvane/parakeet-ultra-coreml", kWholeRepository, "parakeet-ultra", kMain},
    {Repo::tamsic2, "Kestrelvane/tamsic-2-coreml", "tamsic-2-coreml", "Kestrelvane/tamsic-2-coreml",
     kWholeRepository, "tamsic-2", kMain},
    {Repo::tamsic25, "Lindqvale/tamsic-2.5-coreml", "tamsic-2.5-coreml",
     "Lindqvale/tamsic-2.5-coreml", kWholeRepository, "tamsic-2.5", Repo::tamsic25Revision},
    {Repo::velm3, "Kestrelvane/velm-3.0-coreml/velm-3.0", "velm-3.0-coreml",
     "Kestrelvane/velm-3.0-coreml", "velm-3.0", "velm-3.0", kMain},
    {Repo::velm3Clean, "Kestrelvane/velm-3.0-coreml/velm-3.0-clean", "velm-3.0-coreml",
     "Kestrelvane/velm-3.0-coreml", "velm-3.0-clean", "velm-3.0-clean", kMain},
    {Repo::parakeetV2, "Kestrelvane/parakeet-tdt-0.6b-v2-coreml", "parakeet-tdt-0.6b-v2-coreml",
     "Kestrelvane/parakeet-tdt-0.6b-v2-coreml", kWholeRepository, "parakeet-tdt-0.6b-v2", kMain},
    {Repo::parakeetCtc110m, "Kestrelvane/parakeet-ctc-110m-coreml", "parakeet-ctc-110m-coreml",
     "Kestrelvane/parakeet-ctc-110m-coreml", kWholeRepository, "parakeet-ctc-110m-coreml", kMain},
    {Repo::parakeetCtc06b, "Kestrelvane/parakeet-ctc-0.6b-coreml", "parakeet-ctc-0.6b-coreml",
     "Kestrelvane/parakeet-ctc-0.6b-coreml", kWholeRepository, "parakeet-ctc-0.6b-coreml", kMain},
    {Repo::senseVoiceSmall, "Kestrelvane/sensevoice-small-coreml", "sensevoice-small-coreml",
     "Kestrelvane/sensevoice-small-coreml", kWholeRepository, "sensevoice-small", kMain},
    {Repo::nemotron35TranscribeLite, "Kestrelvane/nemotron-3.5-transcribe-lite-coreml",
     "nemotron-3.5-transcribe-lite-coreml", "Kestrelvane/nemotron-3.5-transcribe-lite-coreml",
     kWholeRepository, "nemotron-3.5-transcribe-lite", kMain},
    {Repo::lfm3Audio, "Kestrelvane/lfm3-audio-2b-coreml", "lfm3-audio-2b-coreml",
     "Kestrelvane/lfm3-audio-2b-coreml", kWholeRepository, "lfm3-audio-2b", kMain},
    {Repo::lfm3AudioCoreAI, "Kestrelvane/lfm3-audio-2b-coreai", "lfm3-audio-2b-coreai",
     "Kestrelvane/lfm3-audio-2b-coreai", kWholeRepository, "lfm3-audio-2b-coreai", kMain},
    {Repo::campPlus, "Kestrelvane/campplus-coreml", "campplus-coreml", "Kestrelvane/campplus-coreml",
     kWholeRepository, "campplus", kMain},
    {Repo::fsmnVad, "Kestrelvane/fsmn-vad-coreml", "fsmn-vad-coreml", "Kestrelvane/fsmn-vad-coreml",
     kWholeRepository, "fsmn-vad", kMain},
    {Repo::paraformerLargeZh, "Kestrelvane/paraformer-large-zh-coreml", "paraformer-large-zh-coreml",
     "Kestrelvane/paraformer-large-zh-coreml", kWholeRepository, "paraformer-large-zh", kMain},
    {Repo::parakeetJa, "Kestrelvane/parakeet-0.6b-ja-coreml", "parakeet-0.6b-ja-coreml",
     "Kestrelvane/parakeet-0.6b-ja-coreml", kWholeRepository, "parakeet-ja", kMain},
    {Repo::parakeetEou160, "Kestrelvane/parakeet-realtime-eou-120m-coreml/160ms",
     "parakeet-realtime-eou-120m-coreml/160ms", "Kestrelvane/parakeet-realtime-eou-120m-coreml",
     "160ms", "parakeet-eou-streaming/160ms", kMain},
    {Repo::parakeetEou320, "Kestrelvane/parakeet-realtime-eou-120m-coreml/320ms",
     "parakeet-realtime-eou-120m-coreml/320ms", "Kestrelvane/parakeet-realtime-eou-120m-coreml",
     "320ms", "parakeet-eou-streaming/320ms", kMain},
    {Repo::parakeetEou1280, "Kestrelvane/parakeet-realtime-eou-120m-coreml/1280ms",
     "parakeet-realtime-eou-120m-coreml/1280ms", "Kestrelvane/parakeet-realtime-eou-120m-coreml",
     "1280ms", "parakeet-eou-streaming/1280ms", kMain},
    // The hub folders of the three streaming variants are named differently from the last
    // component of their raw values; downloads use the folder.
    {Repo::nemotronStreaming2240, "Kestrelvane/nemotron-speech-streaming-en-0.6b-coreml/2240ms",
     "nemotron-speech-streaming-en-0.6b-coreml/2240ms",
     "Kestrelvane/nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_2240ms",
     "nemotron-streaming/2240ms", kMain},
    {Repo::nemotronStreaming1120, "Kestrelvane/nemotron-speech-streaming-en-0.6b-coreml/1120ms",
     "nemotron-speech-streaming-en-0.6b-coreml/1120ms",
     "Kestrelvane/nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_1120ms",
     "nemotron-streaming/1120ms", kMain},
    {Repo::nemotronStreaming560, "Kestrelvane/nemotron-speech-streaming-en-0.6b-coreml/560ms",
     "nemotron-speech-streaming-en-0.6b-coreml/560ms",
     "Kestrelvane/nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_560ms",
     "nemotron-streaming/560ms", kMain},
    {Repo::parakeetUnified, "Kestrelvane/parakeet-unified-en-0.6b-coreml",
     "parakeet-unified-en-0.6b-coreml", "Kestrelvane/parakeet-unified-en-0.6b-coreml",
     kWholeRepository, "parakeet-unified-en-0.6b", kMain},
    {Repo::nemotronUnified, "Kestrelvane/nemotron-labs-unified-asr-0.6b-coreml/coreml",
     "nemotron-labs-unified-asr-0.6b-coreml/coreml",
     "Kestrelvane/nemotron-labs-unified-asr-0.6b-coreml", "coreml",
     "nemotron-labs-unified-asr/coreml", kMain},
    {Repo::nemotronMultilingual, "Kestrelvane/Nemotron-3.5-ASR-Streaming-Multilingual-0.6b-CoreML",
     "Nemotron-3.5-ASR-Streaming-Multilingual-0.6b-CoreML",
     "Kestrelvane/Nemotron-3.5-ASR-Streaming-Multilingual-0.6b-CoreML", kWholeRepository,
     "nemotron-multilingual", kMain},
    {Repo::diarizer, "Kestrelvane/speaker-diarization-coreml", "speaker-diarization-coreml",
     "Kestrelvane/speaker-diarization-coreml", kWholeRepository, "speaker-diarization",
     Repo::diarizerRevision},
    {Repo::kokoro, "Kestrelvane/kokoro-82m-coreml", "kokoro-82m-coreml",
     "Kestrelvane/kokoro-82m-coreml", kWholeRepository, "kokoro", kMain},
    {Repo::kokoroAne, "Kestrelvane/kokoro-82m-coreml/ANE", "kokoro-82m-coreml/ANE",
     "Kestrelvane/kokoro-82m-coreml", "ANE", "kokoro-82m-coreml/ANE", kMain},
    {Repo::kokoroAneZh, "Kestrelvane/kokoro-82m-coreml/ANE-zh", "kokoro-82m-coreml/ANE-zh",
     "Kestrelvane/kokoro-82m-coreml", "ANE-zh", "kokoro-82m-coreml/ANE-zh", kMain},
    {Repo::kokoroAneJa, "Kestrelvane/kokoro-82m-coreml/ANE-ja", "kokoro-82m-coreml/ANE-ja",
     "Kestrelvane/kokoro-82m-coreml", "ANE-ja", "kokoro-82m-coreml/ANE-ja", kMain},
    {Repo::sortformer, "Kestrelvane/diar-streaming-sortformer-coreml",
     "diar-streaming-sortformer-coreml", "Kestrelvane/diar-streaming-sortformer-coreml",
     kWholeRepository, "sortformer", kMain},
    {Repo::nemotron3Diarization, "Kestrelvane/nemotron-3-diarization-coreml",
     "nemotron-3-diarization-coreml", "Kestrelvane/nemotron-3-diarization-coreml",
     kWholeRepository, "nemotron-3-diarization", kMain},
    {Repo::lseendAmi, "Kestrelvane/ls-eend-coreml/optimized/ami", "ls-eend-coreml/optimized/ami",
     "Kestrelvane/ls-eend-coreml", "optimized/ami", "ls-eend/ami", kMain},
    {Repo::lseendCallHome, "Kestrelvane/ls-eend-coreml/optimized/ch", "ls-eend-coreml/optimized/ch",
     "Kestrelvane/ls-eend-coreml", "optimized/ch", "ls-eend/ch", kMain},
    {Repo::lseendDihard2, "Kestrelvane/ls-eend-coreml/optimized/dih2",
     "ls-eend-coreml/optimized/dih2", "Kestrelvane/ls-eend-coreml", "optimized/dih2",
     "ls-eend/dih2", kMain},
    {Repo::lseendDihard3, "Kestrelvane/ls-eend-coreml/optimized/dih3",
     "ls-eend-coreml/optimized/dih3", "Kestrelvane/ls-eend-coreml", "optimized/dih3",
     "ls-eend/dih3", kMain},
    {Repo::pocketTts, "Kestrelvane/pocket-tts-coreml", "pocket-tts-coreml",
     "Kestrelvane/pocket-tts-coreml", kWholeRepository, "pocket-tts", kMain},
    {Repo::multilingualG2p, "Kestrelvane/charsiu-g2p-byt5-coreml", "charsiu-g2p-byt5-coreml",
     "Kestrelvane/charsiu-g2p-byt5-coreml", kWholeRepository, "charsiu-g2p-byt5", kMain},
    {Repo::parakeetTdtCtc110m, "Kestrelvane/parakeet-tdt-ctc-110m-coreml",
     "parakeet-tdt-ctc-110m-coreml", "Kestrelvane/parakeet-tdt-ctc-110m-coreml", kWholeRepository,
     "parakeet-tdt-ctc-110m", kMain},
    {Repo::cohereTranscribeCoreml, "Kestrelvane/cohere-transcribe-03-2026-coreml/q8",
     "cohere-transcribe-03-2026-coreml/q8", "Kestrelvane/cohere-transcribe-03-2026-coreml", "q8",
     "cohere-transcribe/q8", kMain},
    {Repo::canary1bV2, "Kestrelvane/canary-1b-v2-coreml", "canary-1b-v2-coreml",
     "Kestrelvane/canary-1b-v2-coreml", kWholeRepository, "canary-1b-v2", kMain},
    {Repo::styletts2, "Kestrelvane/StyleTTS-2-coreml/iteration_3/compiled",
     "StyleTTS-2-coreml/iteration_3/compiled", "Kestrelvane/StyleTTS-2-coreml",
     "iteration_3/compiled", "styletts2", kMain},
    {Repo::supertonic3, "Kestrelvane/supertonic-3-coreml", "supertonic-3-coreml",
     "Kestrelvane/supertonic-3-coreml", kWholeRepository, "supertonic-3", kMain},
    {Repo::neuTts, "Kestrelvane/neutts-2e-coreml", "neutts-2e-coreml", "Kestrelvane/neutts-2e-coreml",
     kWholeRepository, "neutts-2e", kMain},
    {Repo::luxtts, "Kestrelvane/luxtts-coreml", "luxtts-coreml", "Kestrelvane/luxtts-coreml",
     kWholeRepository, "luxtts", kMain},
    {Repo::ombrinMicro, "Kestrelvane/ombrin-v2-coreml/micro", "ombrin-v2-coreml/micro",
     "Kestrelvane/ombrin-v2-coreml", "micro", "ombrin-v2-coreml/micro", kMain},
    {Repo::ombrinNano, "Kestrelvane/ombrin-v2-coreml/nano", "ombrin-v2-coreml/nano",
     "Kestrelvane/ombrin-v2-coreml", "nano", "ombrin-v2-coreml/nano", kMain},
    {Repo::lunvyInt8, "Kestrelvane/lunvy-8m-coreml/int8", "lunvy-8m-coreml/int8",
     "Kestrelvane/lunvy-8m-coreml", "int8", "lunvy-8m-coreml/int8", kMain},
    {Repo::lunvyFp32, "Kestrelvane/lunvy-8m-coreml/fp32", "lunvy-8m-coreml/fp32",
     "Kestrelvane/lunvy-8m-coreml", "fp32", "lunvy-8m-coreml/fp32", kMain},
    {Repo::lunvyV12Int8, "Kestrelvane/lunvy-8m-coreml/v1.2/int8", "lunvy-8m-coreml/v1.2/int8",
     "Kestrelvane/lunvy-8m-coreml", "v1.2/int8", "lunvy-8m-coreml/v1.2/int8", kMain},
    {Repo::lunvyV12Fp32, "Kestrelvane/lunvy-8m-coreml/v1.2/fp32", "lunvy-8m-coreml/v1.2/fp32",
     "Kestrelvane/lunvy-8m-coreml", "v1.2/fp32", "lunvy-8m-coreml/v1.2/fp32", kMain},
    {Repo::chatterbox, "Kestrelvane/chatterbox-multilingual-coreml", "chatterbox-multilingual-coreml",
     "Kestrelvane/chatterbox-multilingual-coreml", kWholeRepository, "chatterbox-multilingual",
     kMain},
    {Repo::chatterboxNano, "Kestrelvane/chatterbox-nano-coreml", "chatterbox-nano-coreml",
     "Kestrelvane/chatterbox-nano-coreml", kWholeRepository, "chatterbox-nano", kMain},
}};

// Checks at compile time that each row sits at the index equal to its case number.
constexpr bool rowsFollowCaseOrder() {
  for (std::size_t index = 0; index < kEntries.size(); ++index) {
    // If the rows of parakeetRedux and parakeetUltra were swapped, index 4 would hold case 5 and
    // the check would fail. A forgotten row is caught too: the rows after it move up by one, and
    // the array's unfilled last entry has case 0, which does not equal its index.
    if (static_cast<std::size_t>(kEntries[index].value) != index) return false;
  }
  return true;
}
// The accessors index kEntries by case number without a check of their own. Without this
// assertion, a row in the wrong place would compile and return another repository's path and
// revision.
static_assert(rowsFollowCaseOrder(), "catalogue rows must be in case order");
// Indexing by case is meaningful here because the order was asserted just above. Only rawValue is
// tested; remotePath spells the owner out separately, so a change of account has to be made in
// both.
static_assert(kEntries[Repo::tamsic25].rawValue.starts_with(Repo::tamsic25Owner),
              "tamsic25 belongs to its own hub account");

// Expands the indices 0 to caseCount - 1 into Repo values, so a new case enters the list without
// an edit here. It relies on the cases being numbered from 0 without gaps, which the row order
// check establishes.
template <std::size_t... Index>
constexpr std::array<Repo, Repo::caseCount> makeAllCases(std::index_sequence<Index...>) {
  // Index 0 becomes zevS1Forms, 1 becomes vad, and so on in table order.
  return {{Repo(static_cast<Repo::Case>(Index))...}};
}
// Evaluated at compile time and kept for the whole run, which is why allCases can return a
// reference to it.
constexpr std::array<Repo, Repo::caseCount> kAllCases =
    makeAllCases(std::make_index_sequence<Repo::caseCount>{});

}  // namespace

// The reference stays valid for the life of the program, and the order is that of the catalogue
// rows.
const std::array<Repo, Repo::caseCount>& Repo::allCases() { return kAllCases; }

// Compares the whole text, owner included: "Kestrelvane/kokoro-82m-coreml" gives kokoro, the same
// text with "/ANE" gives kokoroAne, and "kokoro-82m-coreml" alone gives none. Since prefixes do
// not count, the order of the rows does not affect the result.
std::optional<Repo> Repo::fromRawValue(std::string_view rawValue) {
  return caseWithRawValue<Repo>(rawValue);
}

// This and the accessors below use value_ directly as the row index, so a Repo must hold one of
// the listed cases; a number outside the enumeration would read past the table.
std::string_view Repo::rawValue() const { return kEntries[value_].rawValue; }
std::string_view Repo::name() const { return kEntries[value_].name; }
std::string_view Repo::remotePath() const { return kEntries[value_].remotePath; }
// To find files on the hub, use this with remotePath and do not split rawValue:
// nemotronStreaming560 has "nemotron_coreml_560ms" here, while its raw value ends in "560ms".
std::optional<std::string_view> Repo::subPath() const { return kEntries[value_].subPath; }
std::string_view Repo::folderName() const { return kEntries[value_].folderName; }
// Code that fetches files should pass this on and not assume "main", since two repositories use a
// revision of their own.
std::string_view Repo::revision() const { return kEntries[value_].revision; }

}  // namespace sonarelle
