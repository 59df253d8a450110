#include "NemotronLiteFixtures.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>

#include "Diarizer/Nemotron3/Nemotron3Config.h"
#include "ModelNames/AsrModelNames.h"
#include "ModelNames/Repo.h"
#include "ModelRuntime/Builder/ModelBuilder.h"
#include "ModelRuntime/MLMultiArray.h"
#include "ModelRuntimeTestSupport/ArrayFixtures.h"
#include "Nemotron3Fixtures.h"
#include "Numerics/Float16.h"
#include "VocabularyFixtures.h"

namespace sonarelle::testing {

namespace {

namespace fs = std::filesystem;
namespace Names = ModelNames::NemotronTranscribeLite;
using platform::mil::BuilderValue;
using platform::mil::DataType;
using platform::mil::ModelBuilder;

// The shapes are tied: 4,800 mel frames / 8 = 600 encoder frames, and 1,280 channels = 10 copies
// of the 128 mel bands. The tone encoder relies on both ratios.
constexpr int kMels = 128;
constexpr int kMelFrames = 4800;
constexpr int kChannels = 1280;
constexpr int kFrames = 600;
// The 257 bins of the filterbank imply a 512-point transform, so at 16 kHz a 1 kHz tone falls in
// bin 1000 * 512 / 16000 = 32. Band b passes bins 2b and 2b + 1, which makes it band 16.
constexpr int kToneChannel = 16;

void write(const ModelBuilder& builder, const fs::path& path) {
  fs::create_directories(path.parent_path());
  // The extension alone decides the format, so callers choose it through the path.
  if (path.extension() == ".mlpackage") {
    builder.writePackage(path.string());
  } else {
    builder.write(path.string());
  }
}

void writeBytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  // Truncates an existing file, which lets a test put back an asset it has overwritten with other
  // contents.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// `stem` + ".mlmodelc", or ".mlpackage".
fs::path modelPath(const fs::path& folder, std::string_view compiledName, bool asPackage) {
  fs::path path = folder / std::string(compiledName);
  if (asPackage) path.replace_extension(".mlpackage");
  return path;
}

}  // namespace

std::vector<std::string> nemotronLitePieces(int count) {
  std::vector<std::string> pieces;
  pieces.reserve(static_cast<std::size_t>(count));
  // Numbered filler pieces keep the entries distinct, so a wrong id shows up as a wrong word.
  for (int i = 0; i < count; ++i) pieces.push_back("\u2581w" + std::to_string(i));
  const std::vector<std::pair<int, std::string>> chosen = {
      {NemotronLiteIds::go, "\u2581go"},   {NemotronLiteIds::unk, "<unk>"}, {NemotronLiteIds::the, "\u2581the"},
      {NemotronLiteIds::re, "re"},         {NemotronLiteIds::marker, "\u2581"}, {NemotronLiteIds::ab, "ab"},
      {NemotronLiteIds::ing, "ing"}};
  for (const auto& [id, piece] : chosen) {
    // Ids beyond a shortened vocabulary are skipped, so any smaller count can be asked for without
    // writing out of bounds.
    if (id < count) pieces[static_cast<std::size_t>(id)] = piece;
  }
  return pieces;
}

std::vector<float> nemotronLiteWindow() {
  std::vector<float> window(400);
  for (std::size_t n = 0; n < window.size(); ++n) {
    // Dividing by 399, not 400, makes the window symmetric: it is 0 at n = 0 and returns to 0 at n
    // = 399.
    window[n] = static_cast<float>(0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(n) / 399.0));
  }
  return window;
}

// Band b has weight 1 on bins 2b and 2b + 1 and 0 elsewhere, so no two bands overlap. The last
// band, 127, takes bins 254 and 255, and bin 256 belongs to none.
std::vector<float> nemotronLiteFilterbank() {
  std::vector<float> bank(static_cast<std::size_t>(kMels) * 257, 0.0f);
  for (int b = 0; b < kMels; ++b) {
    bank[static_cast<std::size_t>(b) * 257 + 2 * b] = 1.0f;
    bank[static_cast<std::size_t>(b) * 257 + 2 * b + 1] = 1.0f;
  }
  return bank;
}

std::string floatTableBytes(const std::vector<float>& values) {
  std::string bytes(values.size() * sizeof(float), '\0');
  // Copies the floats in the host's byte order. An empty vector may have a null data pointer,
  // which memcpy must not be given even for zero bytes.
  if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

void writeNemotronLiteAssets(const fs::path& folder) {
  writeBytes(folder / std::string(Names::vocabularyFile), vocabularyArrayJson(nemotronLitePieces()));
  writeBytes(folder / std::string(Names::melWindowFile), floatTableBytes(nemotronLiteWindow()));
  writeBytes(folder / std::string(Names::melFilterbankFile), floatTableBytes(nemotronLiteFilterbank()));
}

// The three asset files are written in every case, the models only as the options ask. Nothing is
// deleted, so leaving a model out works only in a folder that doesn't have it already. Encoder and
// head come from the same pair, because each head is made for its own encoder's states.
fs::path writeNemotronLiteFolder(const fs::path& folder, const NemotronLiteFolderOptions& options) {
  using Pair = NemotronLiteFolderOptions::Pair;
  writeNemotronLiteAssets(folder);
  const fs::path encoder = modelPath(folder, Names::encoderFile, options.encoderAsPackage);
  const fs::path head = modelPath(folder, Names::ctcHeadFile, options.headAsPackage);
  if (options.withEncoder) {
    if (options.pair == Pair::position) {
      writeNemotronLitePositionEncoder(encoder);
    } else {
      writeNemotronLiteToneEncoder(encoder, options.float16States);
    }
  }
  if (options.withHead) {
    if (options.pair == Pair::position) {
      writeNemotronLitePositionHead(head);
    } else {
      writeNemotronLiteToneHead(head);
    }
  }
  return folder;
}

// Ignores the mel input. Channel 0 holds the frame index 0 to 599, channel 1 repeats enc_len in
// every frame, and the other 1,278 channels are zero. The states thus show which frame they came
// from and which length was passed in.
void writeNemotronLitePositionEncoder(const fs::path& path) {
  ModelBuilder builder;
  auto& f = builder.function();
  f.input("mel", DataType::fp32, {1, kMels, kMelFrames});
  auto length = f.input("enc_len", DataType::int32, {1});
  std::vector<float> positions(kFrames);
  for (int j = 0; j < kFrames; ++j) positions[static_cast<std::size_t>(j)] = static_cast<float>(j);
  auto channel0 = f.floats(DataType::fp32, {1, 1, kFrames}, positions, "positions");
  // The length arrives as one int32. It is cast to match the float channels it will be joined
  // with, then given three dimensions so that it can be tiled along the frames.
  auto lengthValue = f.op("reshape", {{"x", f.op("cast", {{"x", length}, {"dtype", f.text("fp32")}})},
                                      {"shape", f.ints({1, 1, 1})}});
  auto channel1 = f.op("tile", {{"x", lengthValue}, {"reps", f.ints({1, 1, kFrames})}});
  auto zeros = f.op("tile", {{"x", f.floats(DataType::fp32, {1, 1, kFrames}, std::vector<float>(kFrames, 0.0f), "zeros")},
                             {"reps", f.ints({1, kChannels - 2, 1})}});
  f.output(f.op("concat", {{"values", std::vector<BuilderValue>{channel0, channel1, zeros}},
                           {"axis", f.scalar(1)},
                           {"interleave", f.boolean(false)}}),
           "states");
  write(builder, path);
}

// Returns the ids 100 to 1299 whatever the input, two for each encoder frame: frame j gives 2j +
// 100 and 2j + 101. The inputs are declared only to keep the interface of a real head.
void writeNemotronLitePositionHead(const fs::path& path) {
  ModelBuilder builder;
  auto& f = builder.function();
  f.input("states", DataType::fp32, {1, kChannels, kFrames});
  f.input("enc_len", DataType::int32, {1});
  std::vector<float> ids(2 * kFrames);
  for (int k = 0; k < 2 * kFrames; ++k) ids[static_cast<std::size_t>(k)] = static_cast<float>(k + 100);
  f.output(f.op("cast", {{"x", f.floats(DataType::fp32, {1, 2 * kFrames}, ids, "ids")}, {"dtype", f.text("int32")}}),
           "token_ids");
  write(builder, path);
}

void writeNemotronLiteToneEncoder(const fs::path& path, bool float16States) {
  ModelBuilder builder;
  auto& f = builder.function();
  auto mel = f.input("mel", DataType::fp32, {1, kMels, kMelFrames});
  f.input("enc_len", DataType::int32, {1});
  // Takes mel frames 0, 8, 16 and so on, so encoder frame j shows mel frame 8j alone, without
  // averaging.
  auto every8th = f.op("slice_by_index", {{"x", mel},
                                          {"begin", f.ints({0, 0, 0})},
                                          {"end", f.ints({1, kMels, kMelFrames})},
                                          {"stride", f.ints({1, 1, 8})}});  // [1, 128, 600]
  // Channel c repeats band c modulo 128, so the head can read band 16 directly in channel 16.
  auto states = f.op("tile", {{"x", every8th}, {"reps", f.ints({1, kChannels / kMels, 1})}});
  if (float16States) states = f.op("cast", {{"x", states}, {"dtype", f.text("fp16")}});
  f.output(states, "states");
  write(builder, path);
}

void writeNemotronLiteToneHead(const fs::path& path) {
  ModelBuilder builder;
  auto& f = builder.function();
  auto states = f.input("states", DataType::fp32, {1, kChannels, kFrames});
  f.input("enc_len", DataType::int32, {1});
  auto channel = f.op("slice_by_index", {{"x", states},
                                         {"begin", f.ints({0, kToneChannel, 0})},
                                         {"end", f.ints({1, kToneChannel + 1, kFrames})}});  // [1, 1, 600]
  // Strictly above zero, so a frame whose normalised value is exactly 0 counts as blank.
  auto heard = f.op("greater", {{"x", channel}, {"y", f.scalar(0.0f)}});
  auto the = f.floats(DataType::fp32, {1, 1, kFrames}, std::vector<float>(kFrames, NemotronLiteIds::the), "the");
  auto blank = f.floats(DataType::fp32, {1, 1, kFrames}, std::vector<float>(kFrames, NemotronLiteIds::blank), "blank");
  auto ids = f.op("select", {{"cond", heard}, {"a", the}, {"b", blank}});
  // Going through [1, 600, 1] and [1, 600, 2] puts the two copies of an id side by side, at 2j and
  // 2j + 1. Tiling the flat row would instead repeat the whole sequence after its end.
  ids = f.op("tile", {{"x", f.op("reshape", {{"x", ids}, {"shape", f.ints({1, kFrames, 1})}})},
                      {"reps", f.ints({1, 1, 2})}});
  ids = f.op("reshape", {{"x", ids}, {"shape", f.ints({1, 2 * kFrames})}});
  f.output(f.op("cast", {{"x", ids}, {"dtype", f.text("int32")}}), "token_ids");
  write(builder, path);
}

// Makes an array with the same shape and values but with extra elements after each row. With 600
// frames and extra = 8, row 1 begins at element 608. Only float16 is told apart; every other type
// is written as 32-bit float, so pass one of those two.
std::shared_ptr<platform::MLMultiArray> paddedRowsCopy(const platform::MLMultiArray& array, int extra) {
  const auto& shape = array.shape();
  const int row = shape[2] + extra;
  auto copy = platform::makeStridedArray(shape, array.dataType(), {shape[1] * row, row, 1});
  const std::vector<double> values = platform::valuesOf(array);
  for (int a = 0; a < shape[0] * shape[1]; ++a) {
    for (int k = 0; k < row; ++k) {
      // The gap is filled with 10,000, so a reader that assumes tightly packed rows picks up
      // values that stand out at once.
      const float value = k < shape[2] ? static_cast<float>(values[static_cast<std::size_t>(a) * shape[2] + k]) : 1e4f;
      const std::size_t at = static_cast<std::size_t>(a) * row + k;
      if (array.dataType() == platform::MLMultiArrayDataType::float16) {
        static_cast<std::uint16_t*>(copy->dataPointer())[at] = platform::float32ToFloat16(value);
      } else {
        static_cast<float*>(copy->dataPointer())[at] = value;
      }
    }
  }
  return copy;
}

std::vector<float> nemotronLiteToneBursts(double seconds, const std::vector<int>& encoderFrames,
                                          std::vector<float> base, double burstSeconds, float amplitude) {
  const auto count = static_cast<std::size_t>(std::llround(seconds * 16000));
  // Fits the base to the requested length: a longer one is cut, a shorter or empty one is padded
  // with silence.
  base.resize(count, 0.0f);
  const auto kBurst = static_cast<std::size_t>(std::llround(burstSeconds * 16000));
  constexpr double kFade = 80;
  const double omega = 2 * std::numbers::pi * 1000.0 / 16000;
  for (int frame : encoderFrames) {
    // One encoder frame is 1,280 samples, or 0.08 s, so frame 10 starts at sample 12,800.
    const std::size_t first = static_cast<std::size_t>(frame) * 1280;
    // A burst that runs past the end is cut off there without a fade, and one that starts beyond
    // the end adds nothing.
    for (std::size_t n = 0; n < kBurst && first + n < count; ++n) {
      // Raised-cosine edges keep the burst out of the other bands.
      const double edge = static_cast<double>(std::min(n, kBurst - 1 - n));
      const double fade = edge >= kFade ? 1.0 : 0.5 - 0.5 * std::cos(std::numbers::pi * edge / kFade);
      base[first + n] += static_cast<float>(amplitude * fade * std::sin(omega * static_cast<double>(n)));
    }
  }
  return base;
}

fs::path writeNemotronLiteDiarizer(const fs::path& modelsRoot) {
  // The local folder name under the models root is used, not the remote path, so the offline
  // diarizer can be loaded from there without a download.
  return writeNemotron3Repository(modelsRoot / std::string(Repo(Repo::nemotron3Diarization).folderName()),
                                  Nemotron3Config::offline());
}

}  // namespace sonarelle::testing
