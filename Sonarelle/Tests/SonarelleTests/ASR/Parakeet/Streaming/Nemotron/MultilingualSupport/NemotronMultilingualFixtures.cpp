/*
 * Builds small ML programs op by op whose answers follow from simple arithmetic on their inputs,
 * and writes them to disk beside matching JSON metadata and a tokenizer.
 * writeMultilingualDirectory writes the two JSON files, then has writeMultilingualAsset build each
 * requested model with a ModelBuilder of its own. The models are tied together by one layout rule:
 * the encoder puts the loudest band at index 1 of its feature axis, and the joints read it back
 * there and combine it with the fed token to pick a row from a constant logits table. Tensor
 * shapes, the metadata text and the piece order must therefore change together.
 */
#include "NemotronMultilingualFixtures.h"

#include <cmath>
#include <fstream>

#include "Foundation/FileManager.h"
#include "ModelRuntime/Builder/ModelBuilder.h"

namespace sonarelle::testing {

namespace {

using platform::mil::BuilderValue;
using platform::mil::DataType;
using platform::mil::ModelBuilder;
using platform::mil::ModelFunctionBuilder;
namespace fs = std::filesystem;

// The total is the pre-encode cache plus the chunk, 3 + 16 = 19, and the chunk must divide evenly
// into the encoder frames, 16 / 2 = 8 mel frames each. multilingualMetadataJson spells the same
// numbers out as text, so a change here needs one there.
constexpr int kChunkFrames = 16;
constexpr int kPreEncodeCache = 3;
constexpr int kTotalFrames = 19;
constexpr int kEncoderFrames = 2;
// Must be a multiple of kMultilingualEncoderDim, because the encoder fills this width by repeating
// its four features 640 / 4 = 160 times.
constexpr int kProjection = 640;
constexpr int kBands = kMultilingualMels;

// Both encoder variants share one name, so a directory holds either the explicit-cache encoder or
// the stateful one; asking for both gives the same path twice.
const char* baseName(MultilingualAsset asset) {
  switch (asset) {
    case MultilingualAsset::encoder:
    case MultilingualAsset::statefulEncoder: return "encoder";
    case MultilingualAsset::decoder: return "decoder";
    case MultilingualAsset::joint: return "joint";
    case MultilingualAsset::decoderJoint: return "decoder_joint";
    case MultilingualAsset::decoderJointArgmax: return "decoder_joint_argmax";
    case MultilingualAsset::decoderJointNoEncProj: return "decoder_joint_noencproj";
    case MultilingualAsset::jointNoEncProjBatched: return "joint_noencproj_batched";
  }
  return "";
}

// The add op does not convert types, so the scalar passed must match the tensor: 1.0f for the
// Float32 states and caches, 1 for the Int32 "cache_len".
BuilderValue plus(ModelFunctionBuilder& f, BuilderValue x, BuilderValue y) { return f.op("add", {{"x", x}, {"y", y}}); }

BuilderValue toFloat(ModelFunctionBuilder& f, BuilderValue x) {
  return f.op("cast", {{"x", x}, {"dtype", f.text("fp32")}});
}

BuilderValue toInt(ModelFunctionBuilder& f, BuilderValue x) {
  return f.op("cast", {{"x", x}, {"dtype", f.text("int32")}});
}

// The table's rows for every (band, token) pair, band-major: row band × 17 + token.
BuilderValue logitsTable(ModelFunctionBuilder& f, const MultilingualFixtureOptions& options) {
  // A flat 136 × 17 array that starts at zero; `row` below is the offset of a row's first logit.
  // Band 2 with token 3 is row 2 × 17 + 3 = 37 and starts at 37 × 17 = 629.
  std::vector<float> table(static_cast<std::size_t>(kBands * kMultilingualLogits * kMultilingualLogits), 0.0f);
  for (int band = 0; band < kBands; ++band) {
    for (int token = 0; token < kMultilingualLogits; ++token) {
      const std::size_t row = static_cast<std::size_t>((band * kMultilingualLogits + token) * kMultilingualLogits);
      const auto found = options.logits.find({band, token});
      if (found == options.logits.end()) {
        table[row + kMultilingualBlank] = 1.0f;
        continue;
      }
      // A given row shorter than 17 keeps zeros at its end and a longer one is cut. Map keys
      // outside bands 0 to 7 or tokens 0 to 16 are not looked up, so such rows have no effect.
      for (int v = 0; v < kMultilingualLogits && v < static_cast<int>(found->second.size()); ++v) {
        table[row + static_cast<std::size_t>(v)] = found->second[static_cast<std::size_t>(v)];
      }
    }
  }
  return f.floats(DataType::fp32, {kBands * kMultilingualLogits, kMultilingualLogits}, table);
}

// Rows of the table for bands [n] (Float32) and fed tokens [n] (Int32): [n, 17].
BuilderValue scoredRows(ModelFunctionBuilder& f, BuilderValue bands, BuilderValue tokens,
                        const MultilingualFixtureOptions& options) {
  // Both indices are clamped before they are combined, since a token out of range would otherwise
  // land in another band's rows: band 0 with token 20 would read row 20, which belongs to band 1
  // and token 3.
  auto band = toInt(f, f.op("minimum", {{"x", f.op("maximum", {{"x", bands}, {"y", f.scalar(0.0f)}})},
                                        {"y", f.scalar(static_cast<float>(kBands - 1))}}));
  auto token = f.op("minimum", {{"x", f.op("maximum", {{"x", tokens}, {"y", f.scalar(0)}})},
                                {"y", f.scalar(kMultilingualLogits - 1)}});
  // Band 5 with the fed blank gives 5 × 17 + 16 = 101. The gather along axis 0 then returns one
  // full row of 17 logits per index.
  auto index = plus(f, f.op("mul", {{"x", band}, {"y", f.scalar(kMultilingualLogits)}}), token);
  return f.op("gather", {{"x", logitsTable(f, options)}, {"indices", index}, {"axis", f.scalar(0)}});
}

// The LSTM state update of every decoder: h + 1, c + token.
void stateOutputs(ModelFunctionBuilder& f, BuilderValue h, BuilderValue c, BuilderValue token) {
  // Starting from zeros, every element of h counts the steps run on this state and every element
  // of c sums the fed tokens, so a lost or repeated state shows in the numbers. Feeding 16, 0, 1
  // gives h = 3 and c = 17.
  f.output(plus(f, h, f.scalar(1.0f)), "h_out");
  f.output(plus(f, c, f.op("reshape", {{"x", toFloat(f, token)}, {"shape", f.ints({1, 1, 1})}})), "c_out");
}

struct DecoderInputs {
  BuilderValue token, h, c;
};

// Declares the inputs that the plain decoder and the fused models have in common. "token_length"
// is declared but not handed back, because no output is computed from it.
DecoderInputs decoderInputs(ModelFunctionBuilder& f) {
  auto token = f.input("token", DataType::int32, {1, 1});
  f.input("token_length", DataType::int32, {1});
  auto h = f.input("h_in", DataType::fp32, {1, 1, kMultilingualHidden});
  auto c = f.input("c_in", DataType::fp32, {1, 1, kMultilingualHidden});
  return {token, h, c};
}

BuilderValue flatToken(ModelFunctionBuilder& f, BuilderValue token) {
  return f.op("reshape", {{"x", token}, {"shape", f.ints({1})}});
}

// Element `index` of the last axis of a [1, 1, W] or [1, W, 1] value, as [1].
BuilderValue elementOf(ModelFunctionBuilder& f, BuilderValue x, std::vector<std::int32_t> begin,
                       std::vector<std::int32_t> end) {
  // `begin` is inclusive and `end` exclusive, and the slice must hold exactly one element for the
  // reshape to [1] to work. Begin {0, 1, 0} with end {1, 2, 1} picks feature 1, the band, from a
  // [1, 4, 1] encoder frame.
  return f.op("reshape", {{"x", f.op("slice_by_index", {{"x", x}, {"begin", f.ints(begin)}, {"end", f.ints(end)}})},
                          {"shape", f.ints({1})}});
}

void buildEncoder(ModelBuilder& b, bool stateful, const MultilingualFixtureOptions& options) {
  auto& f = b.function();
  auto mel = f.input("mel", DataType::fp32, {1, kBands, kTotalFrames});
  f.input("mel_length", DataType::int32, {1});
  auto prompt = f.input("prompt_id", DataType::int32, {1});
  // Cuts off the three cached frames in front, so the answer depends on the 16 new mel frames
  // alone, whatever the caller put in the cache part.
  auto chunk = f.op("slice_by_index",
                    {{"x", mel}, {"begin", f.ints({0, 0, kPreEncodeCache})}, {"end", f.ints({1, kBands, kTotalFrames})}});
  // Time is the last axis, so splitting it keeps neighbours together: mel frames 0 to 7 form
  // encoder frame 0 and 8 to 15 form frame 1. Averaging axis 3 then leaves one value per band and
  // encoder frame, [1, 8, 2].
  auto framed = f.op("reshape", {{"x", chunk}, {"shape", f.ints({1, kBands, kEncoderFrames, kChunkFrames / kEncoderFrames})}});
  auto perBand = f.op("reduce_mean", {{"x", framed}, {"axes", f.ints({3})}, {"keep_dims", f.boolean(false)}});
  auto loudness = f.op("reduce_mean", {{"x", perBand}, {"axes", f.ints({1})}, {"keep_dims", f.boolean(true)}});
  auto band = toFloat(f, f.op("reduce_argmax", {{"x", perBand}, {"axis", f.scalar(1)}, {"keep_dims", f.boolean(true)}}));
  auto promptRow = f.op("tile", {{"x", f.op("reshape", {{"x", toFloat(f, prompt)}, {"shape", f.ints({1, 1, 1})}})},
                                 {"reps", f.ints({1, 1, kEncoderFrames})}});
  // Multiplying by 0 yields a row that already has the [1, 1, 2] shape the concat needs; this
  // relies on the log-mel being finite.
  auto zero = f.op("mul", {{"x", loudness}, {"y", f.scalar(0.0f)}});
  // The order is a contract with the joints, which take the band from index 1. All four rows are
  // Float32 [1, 1, 2] by now, which is why the band and the prompt were cast.
  auto encoded = f.op("concat", {{"values", std::vector<BuilderValue>{loudness, band, promptRow, zero}},
                                 {"axis", f.scalar(1)},
                                 {"interleave", f.boolean(false)}});
  f.output(encoded, "encoded");
  // Swaps to [1, 2, 4] before repeating, so each frame's 640 values run loudness, band, prompt, 0,
  // loudness and so on. Index 1 of the last axis is thus still the band for the models that take
  // "encoder_proj".
  auto projection = f.op("tile", {{"x", f.op("transpose", {{"x", encoded}, {"perm", f.ints({0, 2, 1})}})},
                                  {"reps", f.ints({1, 1, kProjection / kMultilingualEncoderDim})}});
  f.output(options.halfProjection ? f.op("cast", {{"x", projection}, {"dtype", f.text("fp16")}}) : projection,
           "encoder_proj");
  if (stateful) {
    // Core ML states hold Float16, so the added scalar has to be Float16 too. The sum is written
    // back in the same call, so the next prediction with this state sees a count one higher, and
    // the early return leaves out the explicit cache inputs and outputs.
    auto cache = f.state("cache", DataType::fp16, {1, 4});
    auto next = f.op("add", {{"x", f.op("read_state", {{"input", cache}})}, {"y", f.scalar(1.0f, DataType::fp16)}});
    f.operation("write_state", {{"input", cache}, {"data", next}});
    return;
  }
  // Each cache value grows by one per call, so after n chunks from zero caches all elements equal
  // n; a caller that fails to feed the outputs back is stuck at 1.
  auto channel = f.input("cache_channel", DataType::fp32, {1, 1, 2, 4});
  auto time = f.input("cache_time", DataType::fp32, {1, 1, 4, 2});
  auto length = f.input("cache_len", DataType::int32, {1});
  f.output(plus(f, channel, f.scalar(1.0f)), "cache_channel_out");
  f.output(plus(f, time, f.scalar(1.0f)), "cache_time_out");
  f.output(plus(f, length, f.scalar(1)), "cache_len_out");
}

void buildDecoder(ModelBuilder& b) {
  auto& f = b.function();
  const DecoderInputs in = decoderInputs(f);
  // The token is spread over all 640 × 2 positions, so a joint can recover it from whichever
  // element it reads.
  auto out = f.op("tile", {{"x", f.op("reshape", {{"x", toFloat(f, in.token)}, {"shape", f.ints({1, 1, 1})}})},
                           {"reps", f.ints({1, kProjection, 2})}});
  f.output(out, "decoder_out");
  stateOutputs(f, in.h, in.c, in.token);
}

void buildJoint(ModelBuilder& b, const MultilingualFixtureOptions& options) {
  auto& f = b.function();
  auto encoder = f.input("encoder", DataType::fp32, {1, kMultilingualEncoderDim, 1});
  auto decoder = f.input("decoder", DataType::fp32, {1, kProjection, 1});
  // This model has no token input: it reads the fed token back from element 0 of the decoder's
  // output. The round trip through Float32 is exact for ids this small.
  auto rows = scoredRows(f, elementOf(f, encoder, {0, 1, 0}, {1, 2, 1}), toInt(f, elementOf(f, decoder, {0, 0, 0}, {1, 1, 1})),
                         options);
  f.output(f.op("reshape", {{"x", rows}, {"shape", f.ints({1, 1, 1, kMultilingualLogits})}}), "logits");
}

void buildFused(ModelBuilder& b, MultilingualAsset asset, const MultilingualFixtureOptions& options) {
  auto& f = b.function();
  const DecoderInputs in = decoderInputs(f);
  BuilderValue band;
  // The same band value sits on different axes: index 1 of the last axis in a [1, 1, 640]
  // projection, index 1 of the middle axis in a [1, 4, 1] encoder frame.
  if (asset == MultilingualAsset::decoderJointNoEncProj) {
    auto projection = f.input("encoder_proj", DataType::fp32, {1, 1, kProjection});
    band = elementOf(f, projection, {0, 0, 1}, {1, 1, 2});
  } else {
    auto encoder = f.input("encoder", DataType::fp32, {1, kMultilingualEncoderDim, 1});
    band = elementOf(f, encoder, {0, 1, 0}, {1, 2, 1});
  }
  auto rows = scoredRows(f, band, flatToken(f, in.token), options);
  // Only the winning id, shaped [1, 1], leaves this variant; the logits are not an output, so a
  // caller cannot adjust the scores before the choice.
  if (asset == MultilingualAsset::decoderJointArgmax) {
    f.output(f.op("reduce_argmax", {{"x", rows}, {"axis", f.scalar(1)}, {"keep_dims", f.boolean(true)}}), "token_id");
  } else {
    f.output(f.op("reshape", {{"x", rows}, {"shape", f.ints({1, 1, 1, kMultilingualLogits})}}), "logits");
  }
  // The state outputs advance whatever the row picks, blank included, so keeping the old state
  // after a blank is the caller's job.
  stateOutputs(f, in.h, in.c, in.token);
}

void buildBatchedJoint(ModelBuilder& b, const MultilingualFixtureOptions& options) {
  auto& f = b.function();
  const int k = options.batchedK;
  auto projection = f.input("encoder_proj", DataType::fp32, {1, k, kProjection});
  auto decoder = f.input("decoder", DataType::fp32, {1, kProjection, 1});
  auto bands = f.op("reshape", {{"x", f.op("slice_by_index", {{"x", projection}, {"begin", f.ints({0, 0, 1})}, {"end", f.ints({1, k, 2})}})},
                                {"shape", f.ints({k})}});
  // One fed token is repeated for all K frames, so every row is scored as if nothing had been
  // emitted within the batch. Rows after the first non-blank pick therefore belong to an outdated
  // token.
  auto fed = f.op("tile", {{"x", toInt(f, elementOf(f, decoder, {0, 0, 0}, {1, 1, 1}))}, {"reps", f.ints({k})}});
  auto rows = scoredRows(f, bands, fed, options);
  f.output(f.op("reshape", {{"x", rows}, {"shape", f.ints({1, k, 1, kMultilingualLogits})}}), "logits");
}

}  // namespace

std::string multilingualAssetFileName(MultilingualAsset asset, bool package) {
  return std::string(baseName(asset)) + (package ? ".mlpackage" : ".mlmodelc");
}

std::string multilingualMetadataJson() {
  return R"({"sample_rate": 16000, "mel_features": 8, "chunk_mel_frames": 16, "chunk_ms": 160,)"
         R"( "pre_encode_cache": 3, "total_mel_frames": 19, "vocab_size": 16, "blank_idx": 16,)"
         R"( "encoder_dim": 4, "decoder_hidden": 8, "decoder_layers": 1,)"
         R"( "cache_channel_shape": [1, 1, 2, 4], "cache_time_shape": [1, 1, 4, 2], "num_prompts": 4,)"
         R"( "default_prompt_id": 0, "prompt_dictionary": {"auto": 0, "en": 1, "fr": 2, "pt-BR": 3},)"
         R"( "lang_tag_token_ids": [12, 13]})";
}

// The position is the id. Reordering pieces would shift the tag ids 12 and 13 named in the
// metadata, the ids chosen through picking, and the blank at 16.
std::vector<std::string> multilingualPieces() {
  return {"\u2581hel", "lo", "\u2581world", "\u2581new", "\u2581ne", "\u2581n", "\u2581york", "\u2581y", ".",
          "\u2581",    "\t", "\n",          "<en>",      "<fr>",     "\u2581\u6771\u4eac", "\u4eac", "<blank>"};
}

std::string multilingualTokenizerJson() {
  const std::vector<std::string> pieces = multilingualPieces();
  std::string json = "{";
  for (std::size_t id = 0; id < pieces.size(); ++id) {
    std::string piece = pieces[id];
    // Raw control characters are not allowed in JSON strings, so tab and newline are escaped. No
    // other piece holds a quote or backslash; a new one that does would need the same treatment.
    if (piece == "\t") piece = "\\t";
    if (piece == "\n") piece = "\\n";
    if (id > 0) json.append(", ");
    json.append("\"").append(std::to_string(id)).append("\": \"").append(piece).append("\"");
  }
  json.append("}");
  return json;
}

fs::path writeMultilingualAsset(const fs::path& directory, MultilingualAsset asset,
                                const MultilingualFixtureOptions& options) {
  ModelBuilder builder;
  switch (asset) {
    case MultilingualAsset::encoder: buildEncoder(builder, false, options); break;
    case MultilingualAsset::statefulEncoder: buildEncoder(builder, true, options); break;
    case MultilingualAsset::decoder: buildDecoder(builder); break;
    case MultilingualAsset::joint: buildJoint(builder, options); break;
    case MultilingualAsset::decoderJoint:
    case MultilingualAsset::decoderJointArgmax:
    case MultilingualAsset::decoderJointNoEncProj: buildFused(builder, asset, options); break;
    case MultilingualAsset::jointNoEncProjBatched: buildBatchedJoint(builder, options); break;
  }
  const fs::path path = directory / multilingualAssetFileName(asset, options.packages);
  if (options.packages) {
    builder.writePackage(path.string());
  } else {
    builder.write(path.string());
  }
  return path;
}

void writeMultilingualDirectory(const fs::path& directory, const std::vector<MultilingualAsset>& assets,
                                const MultilingualFixtureOptions& options) {
  fs::create_directories(directory);
  // The stream is a temporary, so the file is flushed and closed at the end of the statement and
  // can be read as soon as this function returns.
  std::ofstream(directory / "metadata.json") << multilingualMetadataJson();
  std::ofstream(directory / "tokenizer.json") << multilingualTokenizerJson();
  for (const MultilingualAsset asset : assets) writeMultilingualAsset(directory, asset, options);
}

void writeUncompilablePackage(const fs::path& package) {
  fs::create_directories(package / "Data" / "com.apple.CoreML");
  std::ofstream(package / "Manifest.json") << R"({"fileFormatVersion": "1.0.0", "itemInfoEntries": {}})";
}

std::vector<float> picking(int token) {
  std::vector<float> row(kMultilingualLogits, 0.0f);
  // `token` indexes the row unchecked, so it must lie in 0 to 16.
  row[static_cast<std::size_t>(token)] = 5.0f;
  return row;
}

MultilingualFixtureOptions threeTokens() {
  MultilingualFixtureOptions options;
  // Keys are (band, fed token). Decoding starts from the blank, so silence yields 0, 1, 2 and then
  // the blank; as 2 stays the last token, later silent frames add nothing. Bands other than 0 have
  // no rows here and give the blank.
  options.logits = {{{0, kMultilingualBlank}, picking(0)},
                    {{0, 0}, picking(1)},
                    {{0, 1}, picking(2)},
                    {{0, 2}, picking(kMultilingualBlank)}};
  return options;
}

std::vector<float> tone(double frequency, std::size_t count) {
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    // The phase starts at zero in each call. At 1,000 Hz a period is 16 samples with the peak of
    // 0.5 at sample 4, and the default 2,560 samples hold 160 whole periods, so joined chunks
    // continue without a jump.
    samples[i] = 0.5f * static_cast<float>(std::sin(6.283185307179586 * frequency * static_cast<double>(i) / 16000.0));
  }
  return samples;
}

std::vector<float> joined(std::initializer_list<std::vector<float>> parts) {
  std::vector<float> all;
  for (const std::vector<float>& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

}  // namespace sonarelle::testing
