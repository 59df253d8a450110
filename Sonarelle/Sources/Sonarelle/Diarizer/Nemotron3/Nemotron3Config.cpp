/*
 * Builds the table of known model set-ups and turns names into them. Two helpers fill in the
 * numbers that a family of presets shares, the static functions wrap one set-up each, and preset()
 * peels "-int8" suffixes before an exact name lookup. Callers receive copies, so changing one
 * never alters the stored preset. The timing functions derive seconds from the encoder-frame
 * counts.
 */
#include "Diarizer/Nemotron3/Nemotron3Config.h"

#include <string_view>
#include <utility>

namespace sonarelle {

namespace {

constexpr std::string_view kInt8Suffix = "-int8";
constexpr std::string_view kCompiledExtension = ".mlmodelc";
constexpr std::string_view kInt8CompiledExtension = "_int8.mlmodelc";

// Sets left context 0 and a speaker cache of 264 encoder frames. Four plain ints come in a row, so
// their order matters: in low(), 9, 4, 264, 222 are the chunk, right context, FIFO and update
// period.
Nemotron3Config monolithic(int chunkLen, int chunkRightContext, int fifoLen,
                           int spkcacheUpdatePeriod, std::string modelFileName) {
  return Nemotron3Config(chunkLen, 0, chunkRightContext, fifoLen, 264, spkcacheUpdatePeriod,
                         std::move(modelFileName), false);
}

// Split models differ only in chunk length and file: right context 4, FIFO 40, cache 264 and
// update period 40 are shared. A chunk of 32 thus gives 264 + 40 + 36 = 340 packed frames.
Nemotron3Config split(int chunkLen, std::string modelFileName) {
  return Nemotron3Config(chunkLen, 0, 4, 40, 264, 40, std::move(modelFileName), true);
}

std::string replacingAll(std::string text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text. "_int8.mlmodelc" itself contains ".mlmodelc", so
  // resuming at the match would find it again and never end.
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::optional<Nemotron3Config> exactPreset(const std::string& name) {
  if (name == "offline") return Nemotron3Config::offline();
  if (name == "low") return Nemotron3Config::low();
  if (name == "verylow") return Nemotron3Config::veryLow();
  if (name == "ultra") return Nemotron3Config::ultraLow();
  if (name == "fast") return Nemotron3Config::fast();
  if (name == "fast24") return Nemotron3Config::fast24();
  if (name == "fast32") return Nemotron3Config::fast32();
  if (name == "fast128") return Nemotron3Config::fast128();
  if (name == "efficient") return Nemotron3Config::efficient();
  if (name == "fast32-split") return split(32, "Nemotron3Diarizer_s32_split.mlmodelc");
  if (name == "fast32-split-w8a8") return split(32, "Nemotron3Diarizer_s32_split_w8a8.mlmodelc");
  if (name == "c128-split") return split(128, "Nemotron3Diarizer_c128_split.mlmodelc");
  if (name == "c128-split-w8a8") return split(128, "Nemotron3Diarizer_c128_split_w8a8.mlmodelc");
  if (name == "c192-split") return split(192, "Nemotron3Diarizer_c192_split.mlmodelc");
  if (name == "c256-split") return split(256, "Nemotron3Diarizer_c256_split.mlmodelc");
  return std::nullopt;
}

}  // namespace

Nemotron3Config::Nemotron3Config(int chunkLen, int chunkLeftContext, int chunkRightContext,
                                 int fifoLen, int spkcacheLen, int spkcacheUpdatePeriod,
                                 std::string modelFileName, bool splitGraph)
    : chunkLen(chunkLen),
      chunkLeftContext(chunkLeftContext),
      chunkRightContext(chunkRightContext),
      fifoLen(fifoLen),
      spkcacheLen(spkcacheLen),
      spkcacheUpdatePeriod(spkcacheUpdatePeriod),
      modelFileName(std::move(modelFileName)),
      splitGraph(splitGraph) {}

Nemotron3Config Nemotron3Config::offline() {
  // A function-local static is built on the first call, and C++ makes that initialisation
  // thread-safe. The other presets work the same way.
  static const Nemotron3Config preset =
      monolithic(340, 40, 40, 300, "Nemotron3Diarizer_offline.mlmodelc");
  return preset;
}

Nemotron3Config Nemotron3Config::low() {
  static const Nemotron3Config preset =
      monolithic(9, 4, 264, 222, "Nemotron3Diarizer_low.mlmodelc");
  return preset;
}

Nemotron3Config Nemotron3Config::veryLow() {
  static const Nemotron3Config preset =
      monolithic(6, 2, 264, 222, "Nemotron3Diarizer_verylow.mlmodelc");
  return preset;
}

Nemotron3Config Nemotron3Config::ultraLow() {
  static const Nemotron3Config preset =
      monolithic(3, 1, 264, 222, "Nemotron3Diarizer_ultra.mlmodelc");
  return preset;
}

Nemotron3Config Nemotron3Config::fast() {
  static const Nemotron3Config preset = monolithic(9, 4, 40, 40, "Nemotron3Diarizer_fast.mlmodelc");
  return preset;
}

Nemotron3Config Nemotron3Config::efficient() {
  static const Nemotron3Config preset =
      monolithic(48, 4, 264, 222, "Nemotron3Diarizer_efficient.mlmodelc");
  return preset;
}

Nemotron3Config Nemotron3Config::fast24() {
  static const Nemotron3Config preset =
      monolithic(24, 4, 40, 40, "Nemotron3Diarizer_fast24.mlmodelc");
  return preset;
}

Nemotron3Config Nemotron3Config::fast32() {
  static const Nemotron3Config preset =
      monolithic(32, 4, 40, 40, "Nemotron3Diarizer_fast32.mlmodelc");
  return preset;
}

Nemotron3Config Nemotron3Config::fast128() {
  static const Nemotron3Config preset =
      monolithic(128, 4, 40, 40, "Nemotron3Diarizer_fast128.mlmodelc");
  return preset;
}

std::optional<Nemotron3Config> Nemotron3Config::preset(const std::string& name) {
  if (name.ends_with(kInt8Suffix)) {
    // Each recursion strips one suffix, and the file name is rewritten on the way back.
    // "fast-int8" resolves "fast" first, then turns "Nemotron3Diarizer_fast.mlmodelc" into
    // "Nemotron3Diarizer_fast_int8.mlmodelc". An unknown rest, including an empty one, falls
    // through to the exact lookup, which has no name with this suffix and returns nothing.
    std::optional<Nemotron3Config> base = preset(name.substr(0, name.size() - kInt8Suffix.size()));
    if (base) {
      base->modelFileName =
          replacingAll(std::move(base->modelFileName), kCompiledExtension, kInt8CompiledExtension);
      return base;
    }
  }
  return exactPreset(name);
}

std::string Nemotron3Config::hubSubdirectory() const {
  return splitGraph ? "split" : "monolithic/v2";
}

// The product is formed in int and then scaled by 10 ms: a chunk of 9 is 72 mel frames, or 0.72 s.
double Nemotron3Config::chunkSeconds() const {
  return static_cast<double>(chunkLen * subsamplingFactor) * 0.01;
}

// The left context is left out because that audio has already arrived by the time the core starts.
// For low(), (9 + 4) × 8 mel frames make 1.04 s.
double Nemotron3Config::latencySeconds() const {
  return static_cast<double>((chunkLen + chunkRightContext) * subsamplingFactor) * 0.01;
}

}  // namespace sonarelle
