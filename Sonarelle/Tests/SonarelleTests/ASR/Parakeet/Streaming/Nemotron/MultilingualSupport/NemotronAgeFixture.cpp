/*
 * Writes a tiny model folder whose tokens depend on how old the stream is, so that a test can see
 * when its state was carried on and when it was started afresh. The encoder turns each half of a
 * chunk into four numbers, among them the loudest band and the frame's age. The decoder and joint
 * combine these with the token count kept in their hidden state and the last token, and read the
 * logits from a table. Encoder age and token count are carried by separate states, and both must
 * be low for a frame to count as fresh.
 */
#include "NemotronAgeFixture.h"

#include <fstream>
#include <vector>

#include "ModelRuntime/Builder/ModelBuilder.h"
#include "NemotronMultilingualFixtures.h"

namespace sonarelle::testing {

namespace {

using platform::mil::BuilderValue;
using platform::mil::DataType;
using platform::mil::ModelBuilder;
using platform::mil::ModelFunctionBuilder;

constexpr int kBands = kMultilingualMels;
constexpr int kLogits = kMultilingualLogits;
constexpr int kBlank = kMultilingualBlank;
// A chunk is 16 new mel frames behind 3 cached ones, 19 in all, and gives two encoder frames of
// eight mel frames each.
constexpr int kChunkFrames = 16;
constexpr int kPreEncodeCache = 3;
constexpr int kTotalFrames = 19;
constexpr int kEncoderFrames = 2;

// Token ids of the tiny set's tokenizer.
constexpr int kHel = 0, kLo = 1, kWorld = 2, kPeriod = 8, kEnglish = 12;
// The only two bands for which the table gives tokens; the others give blank.
constexpr int kLowBand = 2, kHighBand = 5;

BuilderValue plus(ModelFunctionBuilder& f, BuilderValue x, BuilderValue y) { return f.op("add", {{"x", x}, {"y", y}}); }
BuilderValue cast(ModelFunctionBuilder& f, BuilderValue x, const char* type) {
  return f.op("cast", {{"x", x}, {"dtype", f.text(type)}});
}
BuilderValue reshaped(ModelFunctionBuilder& f, BuilderValue x, std::vector<std::int32_t> shape) {
  return f.op("reshape", {{"x", x}, {"shape", f.ints(shape)}});
}

// The ages [1, 1, 2] of a chunk's two frames whose first frame has age `base` [1].
BuilderValue frameAges(ModelFunctionBuilder& f, BuilderValue base) {
  return plus(f, reshaped(f, base, {1, 1, 1}), f.floats(DataType::fp32, {1, 1, kEncoderFrames}, {0.0f, 1.0f}));
}

// Both variants must give the same ages for the same stream: 0 and 1 for the first chunk, 2 and 3
// for the second. They differ only in who keeps the count, the model's state or the caller's
// caches.
void buildEncoder(ModelBuilder& b, bool stateful) {
  auto& f = b.function();
  auto mel = f.input("mel", DataType::fp32, {1, kBands, kTotalFrames});
  // The length and the prompt are accepted as inputs but do not influence the output.
  f.input("mel_length", DataType::int32, {1});
  f.input("prompt_id", DataType::int32, {1});
  // The cached frames are cut off, so only new audio decides loudness and band.
  auto chunk = f.op("slice_by_index",
                    {{"x", mel}, {"begin", f.ints({0, 0, kPreEncodeCache})}, {"end", f.ints({1, kBands, kTotalFrames})}});
  auto framed = reshaped(f, chunk, {1, kBands, kEncoderFrames, kChunkFrames / kEncoderFrames});
  // Only the mel frames whose 400-sample windows lie inside the frame's own 1,280 samples, so a
  // frame reads its own window and nothing of its neighbours.
  auto inner = f.op("slice_by_index",
                    {{"x", framed}, {"begin", f.ints({0, 0, 0, 2})}, {"end", f.ints({1, kBands, kEncoderFrames, 7})}});
  auto perBand = f.op("reduce_mean", {{"x", inner}, {"axes", f.ints({3})}, {"keep_dims", f.boolean(false)}});
  auto loudness = f.op("reduce_mean", {{"x", perBand}, {"axes", f.ints({1})}, {"keep_dims", f.boolean(true)}});
  auto band = cast(f, f.op("reduce_argmax", {{"x", perBand}, {"axis", f.scalar(1)}, {"keep_dims", f.boolean(true)}}),
                   "fp32");
  // Made from loudness by multiplication so that it has the same shape [1, 1, 2] as the other
  // rows.
  auto zero = f.op("mul", {{"x", loudness}, {"y", f.scalar(0.0f)}});
  BuilderValue ages;
  if (stateful) {
    auto age = f.state("age", DataType::fp16, {1});
    // Read before the write below, so this chunk uses the age from before its own two frames are
    // added.
    auto before = f.op("read_state", {{"input", age}});
    ages = frameAges(f, cast(f, before, "fp32"));
    f.operation("write_state",
                {{"input", age}, {"data", plus(f, before, f.scalar(static_cast<float>(kEncoderFrames), DataType::fp16))}});
  } else {
    // The channel and time caches are only counted up by one and do not affect the encoded frames.
    // The age comes from the length alone: 1 gives ages 0 and 1, and the returned 3 gives 2 and 3.
    auto channel = f.input("cache_channel", DataType::fp32, {1, 1, 2, 4});
    auto time = f.input("cache_time", DataType::fp32, {1, 1, 4, 2});
    auto length = f.input("cache_len", DataType::int32, {1});
    // Fresh caches carry length 1.
    ages = frameAges(f, plus(f, cast(f, length, "fp32"), f.scalar(-1.0f)));
    f.output(plus(f, channel, f.scalar(1.0f)), "cache_channel_out");
    f.output(plus(f, time, f.scalar(1.0f)), "cache_time_out");
    f.output(plus(f, length, f.scalar(kEncoderFrames)), "cache_len_out");
  }
  // The order is a contract with the decoder and joint, which take the band from channel 1 and the
  // age from channel 3.
  f.output(f.op("concat", {{"values", std::vector<BuilderValue>{loudness, band, zero, ages}},
                           {"axis", f.scalar(1)},
                           {"interleave", f.boolean(false)}}),
           "encoded");
}

// Rows of the step decoder's table, one per (fresh, band, fed token), as "fresh × 8 + band" major.
std::vector<float> decoderTable() {
  std::vector<float> table(static_cast<std::size_t>(2 * kBands * kLogits * kLogits), 0.0f);
  for (int fresh = 0; fresh < 2; ++fresh) {
    for (int band = 0; band < kBands; ++band) {
      for (int fed = 0; fed < kLogits; ++fed) {
        // Blank is the default, so a low band that is no longer fresh stays silent.
        int token = kBlank;
        if (fresh == 1 && band == kLowBand) {
          // From a blank the low band gives kHel, then kLo, then blank, so the chain ends by
          // itself.
          token = fed == kHel ? kLo : fed == kLo ? kBlank : kHel;
        } else if (fresh == 1 && band == kHighBand) {
          // The high band goes on from kLo with kWorld, but after a blank it gives kEnglish. Any
          // other last token, kWorld included, ends the chain.
          token = fed == kLo ? kWorld : fed == kBlank ? kEnglish : kBlank;
        } else if (fresh == 0 && band == kHighBand) {
          // Once stale, the high band gives one period and then blank, because the period it has
          // just given is fed back.
          token = fed == kPeriod ? kBlank : kPeriod;
        }
        // Fresh 1, band 2 and fed token 0 give row (1 × kBands + 2) × kLogits, times kLogits for
        // the offset. The row formula in buildDecoderJoint must match.
        const std::size_t row = static_cast<std::size_t>(((fresh * kBands + band) * kLogits + fed) * kLogits);
        // All other logits in the row are 0, so this token wins.
        table[row + static_cast<std::size_t>(token)] = 5.0f;
      }
    }
  }
  return table;
}

// Element `channel` of the encoder frame [1, 4, 1], as [1].
BuilderValue channelOf(ModelFunctionBuilder& f, BuilderValue encoder, int channel) {
  return reshaped(
      f, f.op("slice_by_index", {{"x", encoder}, {"begin", f.ints({0, channel, 0})}, {"end", f.ints({1, channel + 1, 1})}}),
      {1});
}

BuilderValue clamped(ModelFunctionBuilder& f, BuilderValue x, float low, float high) {
  return f.op("minimum", {{"x", f.op("maximum", {{"x", x}, {"y", f.scalar(low)}})}, {"y", f.scalar(high)}});
}

void buildDecoderJoint(ModelBuilder& b) {
  auto& f = b.function();
  auto token = f.input("token", DataType::int32, {1, 1});
  f.input("token_length", DataType::int32, {1});
  auto h = f.input("h_in", DataType::fp32, {1, 1, kMultilingualHidden});
  auto c = f.input("c_in", DataType::fp32, {1, 1, kMultilingualHidden});
  auto encoder = f.input("encoder", DataType::fp32, {1, kMultilingualEncoderDim, 1});
  // Limited before it becomes an index, so that an encoder frame with other values still selects a
  // row inside the table.
  auto band = cast(f, clamped(f, channelOf(f, encoder, 1), 0.0f, static_cast<float>(kBands - 1)), "int32");
  // 1 below both limits (ages and token counts are whole numbers), else 0.
  const auto below = [&](BuilderValue count, int limit) {
    // With limit 3 a count of 2 gives 1, a count of 3 gives 0, and a count of 5 gives −2, which is
    // raised to 0.
    return clamped(f, f.op("sub", {{"x", f.scalar(static_cast<float>(limit))}, {"y", count}}), 0.0f, 1.0f);
  };
  // The first hidden value serves as the token counter: h_out is h_in plus one, so it counts the
  // steps whose state was fed back.
  auto tokens = reshaped(
      f, f.op("slice_by_index", {{"x", h}, {"begin", f.ints({0, 0, 0})}, {"end", f.ints({1, 1, 1})}}), {1});
  // The product is 1 only if both factors are, so reaching either limit makes the frame stale.
  auto fresh = cast(f, f.op("mul", {{"x", below(channelOf(f, encoder, 3), kAgeFreshFrames)},
                                    {"y", below(tokens, kAgeFreshTokens)}}),
                    "int32");
  auto fed = f.op("minimum", {{"x", f.op("maximum", {{"x", reshaped(f, token, {1})}, {"y", f.scalar(0)}})},
                              {"y", f.scalar(kLogits - 1)}});
  auto row = plus(f, f.op("mul", {{"x", plus(f, f.op("mul", {{"x", fresh}, {"y", f.scalar(kBands)}}), band)},
                                  {"y", f.scalar(kLogits)}}),
                  fed);
  auto table = f.floats(DataType::fp32, {2 * kBands * kLogits, kLogits}, decoderTable());
  auto logits = f.op("gather", {{"x", table}, {"indices", row}, {"axis", f.scalar(0)}});
  f.output(reshaped(f, logits, {1, 1, 1, kLogits}), "logits");
  f.output(plus(f, h, f.scalar(1.0f)), "h_out");
  // Adds up the ids of the tokens fed, so the cell state depends on which tokens were fed and not
  // just on how many.
  f.output(plus(f, c, reshaped(f, cast(f, token, "fp32"), {1, 1, 1})), "c_out");
}

}  // namespace

// The decoder and joint are the same for both encoder variants, so a difference between two such
// folders comes from how the encoder keeps its age.
void writeAgeDirectory(const std::filesystem::path& directory, bool statefulEncoder) {
  std::filesystem::create_directories(directory);
  std::ofstream(directory / "metadata.json") << multilingualMetadataJson();
  std::ofstream(directory / "tokenizer.json") << multilingualTokenizerJson();
  ModelBuilder encoder;
  buildEncoder(encoder, statefulEncoder);
  encoder.write((directory / "encoder.mlmodelc").string());
  ModelBuilder decoderJoint;
  buildDecoderJoint(decoderJoint);
  decoderJoint.write((directory / "decoder_joint.mlmodelc").string());
}

}  // namespace sonarelle::testing
