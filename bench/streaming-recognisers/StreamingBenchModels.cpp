/*
 * Writes the speech models the bench loads: random-weight networks with the shapes, tensor names
 * and caches of streaming recognisers. A folder writer returns early if a marker shows the folder
 * is finished. Otherwise it clears the folder, writes encoder, prediction network, joint and
 * vocabulary, and leaves the marker last. Weights come from fixed seeds, so the same arguments
 * give the same joint again, and a calibrated joint differs from the default one only in its frame
 * statistics and blank bias. blankLead repeats the joint's arithmetic on the CPU to find the bias
 * that makes a chosen share of frames emit a token. The remaining writers give fused, batched or
 * normalised variants built from the same graph pieces.
 */
#include "StreamingBenchModels.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "BenchmarkNetworks.h"
#include "ModelRuntime/Builder/ModelBuilder.h"

namespace streaming_bench {

namespace {

namespace fs = std::filesystem;
using benchmark_support::join;
using benchmark_support::TransformerLayers;
using platform::mil::BuilderValue;
using platform::mil::DataType;

// The subsampling halves this three times, 128 to 16, and the flattened width in encoder() divides
// by 8, so it has to stay a multiple of 8.
constexpr int kMelBands = 128;
constexpr int kSubsamplingChannels = 256;
constexpr int kAttentionCache = 70;  // the English models'
constexpr int kTimeCache = 8;  // kernel 9, causal
// Eight cached frames plus the current one: the depthwise convolution then needs no padding and
// sees no future frame.
constexpr int kKernel = kTimeCache + 1;
// The width of the LSTM state and of the joint's hidden layer alike; the decoder's output goes
// into the joint without any resizing.
constexpr int kHidden = 640;

// How an encoder is shaped and named.
struct EncoderShape {
  int width, feedForward, heads, layers;
  int melFrames;       // of the input, the pre-encode cache included
  // Counted after subsampling, unlike melFrames, which counts mel frames before it.
  int droppedFrames;   // leading output frames that belong to the cache
  bool layersFirst;    // caches [layers, 1, …] (end of utterance) or [1, layers, …] (Nemotron)
  bool int8;
  int attentionCache = kAttentionCache;
  std::optional<BuilderValue> prompt;  // [1, width], added to every frame after subsampling
  // With the cache length [1], attention skips the cached frames not yet filled.
  std::optional<BuilderValue> cacheLength;
};

// In effect frames / 8 rounded up, one halving at a time: 65 mel frames become 33, then 17, then
// 9.
int subsampled(int frames) {
  for (int i = 0; i < 3; ++i) frames = (frames - 1) / 2 + 1;  // 3×3, stride 2, padding 1
  return frames;
}

// `encoded` is [1, width, frames]; `channel` and `time` are the caches to hand to the next call,
// in the layout they came in; `frames` counts what is left after the dropped ones.
struct EncoderOutputs {
  BuilderValue encoded, channel, time;
  int frames;
  BuilderValue rows;  // the encoded frames as [1, frames, width]
};

// The cache-aware Conformer encoder over `mel` [1, 128, melFrames].
EncoderOutputs encoder(TransformerLayers& n, BuilderValue mel, BuilderValue channelCache, BuilderValue timeCache,
                       const EncoderShape& s) {
  const int w = s.width;
  // The mel becomes a one-channel image of time by band, so that the strided 3×3 convolutions
  // shrink both axes together.
  auto x = n.reshape(n.transpose(mel, {0, 2, 1}), {1, 1, s.melFrames, kMelBands});
  x = n.relu(n.conv(x, "sub.conv1", 1, kSubsamplingChannels, {3, 3}, 2, 1, 1));
  for (const char* stage : {"sub.conv2", "sub.conv3"}) {
    // A depthwise convolution does the striding and a 1×1 convolution then mixes the channels,
    // which takes far fewer weights than a full 3×3 over 256 channels.
    x = n.conv(x, join(stage, ".dw"), kSubsamplingChannels, kSubsamplingChannels, {3, 3}, 2, 1, kSubsamplingChannels);
    x = n.relu(n.conv(x, join(stage, ".pw"), kSubsamplingChannels, kSubsamplingChannels, {1, 1}, 1, 0, 1));
  }
  const int all = subsampled(s.melFrames);
  const int t = all - s.droppedFrames;
  constexpr int kFlat = kSubsamplingChannels * kMelBands / 8;
  // From [1, 256, all, 16] to one row of 256 · 16 = 4,096 values a frame. Time has to move ahead
  // of the channels first, or the reshape would mix frames.
  x = n.reshape(n.transpose(x, {0, 2, 1, 3}), {1, all, kFlat});
  // These leading frames came from the pre-encode cache and were given out by the previous call.
  // They are cut before the layers, so neither attention nor the caches see them twice.
  if (s.droppedFrames > 0) x = n.slice(x, {0, s.droppedFrames, 0}, {1, all, kFlat});
  x = n.linear(x, "sub.out", kFlat, w);
  if (s.prompt) x = n.add(x, *s.prompt);
  const int cached = s.attentionCache;
  // An additive mask over the keys [cache, chunk]: −10⁴ for the cached positions before
  // cached − length, where the cache holds nothing yet.
  std::optional<BuilderValue> mask;
  if (s.cacheLength) {
    // Cached keys carry their index and the chunk's own keys 1e6, which is beyond any possible
    // count of empty positions, so the chunk is not masked.
    std::vector<float> positions(static_cast<std::size_t>(cached + t));
    for (std::size_t j = 0; j < positions.size(); ++j) positions[j] = j < static_cast<std::size_t>(cached) ? static_cast<float>(j) : 1e6f;
    auto& f = n.f;
    auto empty = f.op("sub", {{"x", f.scalar(static_cast<float>(cached))},
                              {"y", f.op("cast", {{"x", *s.cacheLength}, {"dtype", f.text("fp32")}})}});
    // Gives 1 where the index lies below `empty` and 0 elsewhere. With 70 cached positions and a
    // length of 7, `empty` is 63: key 0 gives min(63, 1) = 1, key 62 gives 1, and key 63 gives 0.
    // The cache fills from its end, so the valid frames are the last 7.
    auto before = f.op("minimum", {{"x", n.relu(f.op("sub", {{"x", empty}, {"y", f.floats(DataType::fp32, {cached + t}, positions, "key_positions")}}))},
                                   {"y", f.scalar(1.0f)}});
    mask = n.reshape(f.op("mul", {{"x", before}, {"y", f.scalar(-1e4f)}}), {1, 1, 1, cached + t});
  }

  // Layer l's cache, as [1, frames, width] or [1, width, frames].
  const auto layerCache = [&](BuilderValue cache, int l, int rows, int columns, std::vector<int32_t> shape) {
    // The bounds are begin and end, not sizes. Only the place of the layer axis differs between
    // the two layouts; the reshape drops it, and the layer code below is the same for both.
    auto one = s.layersFirst ? n.slice(cache, {l, 0, 0, 0}, {l + 1, 1, rows, columns})
                             : n.slice(cache, {0, l, 0, 0}, {1, l + 1, rows, columns});
    return n.reshape(one, std::move(shape));
  };
  std::vector<BuilderValue> channels, times;
  for (int l = 0; l < s.layers; ++l) {
    const std::string layer = join("layer", std::to_string(l));
    x = n.halfStepFeedForward(x, join(layer, ".ff1"), w, s.feedForward);

    auto h = n.norm(x, join(layer, ".att.ln"), w);
    // Keys and values cover cache and chunk while queries come from the chunk alone, so the layer
    // returns t frames but can look back over the cached ones.
    auto keys = n.concat({layerCache(channelCache, l, cached, w, {1, cached, w}), h}, 1);
    // Dropping the first t of cached + t leaves the newest `cached` frames, also when t exceeds
    // the cache. What is kept is the normalised input before the key and value projections, so
    // both are computed again on each call.
    channels.push_back(n.reshape(n.slice(keys, {0, t, 0}, {1, cached + t, w}), {1, 1, cached, w}));
    const int32_t headWidth = w / s.heads;
    auto q = n.splitHeads(n.linear(h, join(layer, ".att.q"), w, w), s.heads, headWidth);
    auto k = n.splitHeads(n.linear(keys, join(layer, ".att.k"), w, w), s.heads, headWidth);
    auto v = n.splitHeads(n.linear(keys, join(layer, ".att.v"), w, w), s.heads, headWidth);
    x = n.add(x, n.linear(n.mergeHeads(n.attention(q, k, v, mask), w), join(layer, ".att.o"), w, w));

    auto c = n.transpose(n.norm(x, join(layer, ".conv.ln"), w), {0, 2, 1});  // [1, w, t]
    c = n.conv(c, join(layer, ".conv.pw1"), w, 2 * w, {1}, 1, 0, 1);
    // A gated linear unit: the first w channels are scaled by the sigmoid of the other w, which is
    // why pw1 doubles the width.
    auto halves = n.f.operation("split", {{"x", c}, {"num_splits", n.f.scalar(2)}, {"axis", n.f.scalar(1)}});
    c = n.f.op("mul", {{"x", halves[0]}, {"y", n.f.op("sigmoid", {{"x", halves[1]}})}});
    // The time cache holds the gated values, just before the depthwise convolution. With 8 cached
    // frames in front, a kernel of 9 without padding yields (8 + t) − 9 + 1 = t frames, so the
    // residual add below fits.
    auto joined = n.concat({layerCache(timeCache, l, w, kTimeCache, {1, w, kTimeCache}), c}, 2);  // [1, w, 8 + t]
    // The last 8 of the joined frames become the next call's left context; for t below 8 some of
    // the old cache survives.
    times.push_back(n.reshape(n.slice(joined, {0, 0, t}, {1, w, kTimeCache + t}), {1, 1, w, kTimeCache}));
    c = n.conv(joined, join(layer, ".conv.dw"), w, w, {kKernel}, 1, 0, w);
    c = n.silu(n.batchNorm(c, join(layer, ".conv.bn"), w));
    c = n.conv(c, join(layer, ".conv.pw2"), w, w, {1}, 1, 0, 1);
    x = n.add(x, n.transpose(c, {0, 2, 1}));

    x = n.halfStepFeedForward(x, join(layer, ".ff2"), w, s.feedForward);
    x = n.norm(x, join(layer, ".out_ln"), w);
  }
  // The per-layer caches are joined on the axis layerCache sliced them from, so each output cache
  // can be fed straight back as the next input.
  const int axis = s.layersFirst ? 0 : 1;
  return {n.transpose(x, {0, 2, 1}), n.concat(channels, axis), n.concat(times, axis), t, x};
}

// The valid length grows by one chunk a call and stops at the cache size. With 7 frames a call and
// 70 positions it goes 7, 14, … and stays at 70 from the tenth call on.
BuilderValue cacheLength(TransformerLayers& n, BuilderValue length, int frames, int cached) {
  return n.f.op("minimum", {{"x", n.add(length, n.f.scalar(frames))}, {"y", n.f.scalar(cached)}});
}

// A model file: a package for a name ending in ".mlpackage", else a compiled model.
void writeModel(const platform::mil::ModelBuilder& builder, const fs::path& path) {
  if (path.extension() == ".mlpackage") {
    builder.writePackage(path.string());
  } else {
    builder.write(path.string());
  }
}

// Takes explicit weights instead of having the layer helper draw them. They are stored as [out,
// in] with one row per output, the order product() reads, so blankLead's scores match those of the
// written model.
BuilderValue jointLinear(platform::mil::ModelFunctionBuilder& f, BuilderValue x, const std::vector<float>& weight,
                         const std::vector<float>& bias, int in, int out, const std::string& name) {
  return f.op("linear", {{"x", x},
                         {"weight", f.floats(DataType::fp32, {out, in}, weight, join(name, ".w"))},
                         {"bias", f.floats(DataType::fp32, {out}, bias, join(name, ".b"))}});
}

// The joint's encoder side over frames [..., encoderWidth]: normalised, then projected to 640.
BuilderValue jointEncoderSide(platform::mil::ModelFunctionBuilder& f, const JointWeights& w, BuilderValue frames) {
  // With the default mean of 0 and scale of 1 this changes nothing; after calibration it brings
  // each dimension to about zero mean and unit variance.
  auto normalised = f.op("mul", {{"x", f.op("sub", {{"x", frames},
                                                    {"y", f.floats(DataType::fp32, {w.encoderWidth}, w.frameMean, "frame_mean")}})},
                                 {"y", f.floats(DataType::fp32, {w.encoderWidth}, w.frameScale, "frame_scale")}});
  return jointLinear(f, normalised, w.encoder, w.encoderBias, w.encoderWidth, kHidden, "enc");
}

// The rest of the joint: projected frames [..., 640] and one prediction output [1, 640] →
// scores [..., vocabulary].
BuilderValue jointScores(TransformerLayers& n, const JointWeights& w, BuilderValue projected, BuilderValue decoderStep) {
  // The single prediction output broadcasts over the leading axes of `projected`, so the same code
  // scores one frame or a batch of them.
  auto sum = n.add(projected, jointLinear(n.f, decoderStep, w.prediction, w.predictionBias, kHidden, kHidden, "pred"));
  return jointLinear(n.f, n.relu(sum), w.output, w.outputBias, kHidden, w.vocabulary, "out");
}

// The prediction network over "<token>" [1, 1] and "h_in", "c_in" [layers, 1, 640]: the last
// layer's output [1, 1, 640]; "h_out" and "c_out" are declared.
BuilderValue predictionNetwork(TransformerLayers& n, int vocabulary, int layers, const char* token,
                               const char* tokenLength) {
  auto& f = n.f;
  auto targets = f.input(token, DataType::int32, {1, 1});
  f.input(tokenLength, DataType::int32, {1});
  auto hIn = f.input("h_in", DataType::fp32, {layers, 1, kHidden});
  auto cIn = f.input("c_in", DataType::fp32, {layers, 1, kHidden});
  // A [1, 1] token index picks one row of the table, which comes out as a sequence of one step for
  // the LSTM.
  auto x = f.op("gather", {{"x", n.weight("embedding", {vocabulary, kHidden}, 1.0f)}, {"indices", targets},
                           {"axis", f.scalar(0)}});  // [1, 1, 640]
  std::vector<BuilderValue> hs, cs;
  for (int l = 0; l < layers; ++l) {
    // Each layer reads its own [1, 640] slice of the stacked state. The new slices are stacked in
    // the same order below, so the caller can feed h_out and c_out back as h_in and c_in.
    const auto state = [&](BuilderValue all) { return n.reshape(n.slice(all, {l, 0, 0}, {l + 1, 1, kHidden}), {1, kHidden}); };
    auto outs = n.lstm(x, state(hIn), state(cIn), join("lstm", std::to_string(l)), kHidden, kHidden);
    x = outs[0];
    hs.push_back(n.reshape(outs[1], {1, 1, kHidden}));
    cs.push_back(n.reshape(outs[2], {1, 1, kHidden}));
  }
  f.output(layers == 1 ? hs[0] : n.concat(hs, 0), "h_out");
  f.output(layers == 1 ? cs[0] : n.concat(cs, 0), "c_out");
  return x;
}

// The seed of the prediction network's weights, the same in the bare and the fused models.
constexpr unsigned kPredictionSeed = 29;

long writeEouEncoder(const fs::path& path, sonarelle::StreamingChunkSize size) {
  platform::mil::ModelBuilder builder;
  auto& f = builder.function();
  TransformerLayers n(f, 17);
  const int frames = size.melFrames(), pre = size.preCacheSize();
  auto signal = f.input("audio_signal", DataType::fp32, {1, kMelBands, frames});
  f.input("audio_length", DataType::int32, {1});
  auto preCache = f.input("pre_cache", DataType::fp32, {1, kMelBands, pre});
  auto channel = f.input("cache_last_channel", DataType::fp32, {17, 1, kAttentionCache, 512});
  auto time = f.input("cache_last_time", DataType::fp32, {17, 1, 512, kTimeCache});
  auto length = f.input("cache_last_channel_len", DataType::int32, {1});
  // The mel tail kept from the previous call goes in front of the new frames, giving the
  // subsampling its left context across the chunk border.
  auto mel = n.concat({preCache, signal}, 2);
  // No output frames are dropped and no cache length is passed. Attention therefore covers all 70
  // cached positions from the first call, and the length is only counted up for the output.
  const EncoderOutputs out = encoder(n, mel, channel, time, {512, 2048, 8, 17, pre + frames, 0, true, false, kAttentionCache, std::nullopt, std::nullopt});
  f.output(out.encoded, "encoded_output");
  // Starts at `frames`, so exactly `pre` mel frames remain, the newest ones.
  f.output(n.slice(mel, {0, 0, frames}, {1, kMelBands, pre + frames}), "new_pre_cache");
  f.output(out.channel, "new_cache_last_channel");
  f.output(out.time, "new_cache_last_time");
  f.output(cacheLength(n, length, out.frames, kAttentionCache), "new_cache_last_channel_len");
  builder.write(path.string());
  return n.parameters;
}

// Uniform values in ±scale.
std::vector<float> uniform(std::mt19937& engine, std::size_t count, float scale) {
  std::uniform_real_distribution<float> u(-scale, scale);
  std::vector<float> values(count);
  for (float& v : values) v = u(engine);
  return values;
}

// out[r] = bias[r] + Σ weight[r][k] · x[k]
void product(const std::vector<float>& weight, const std::vector<float>& bias, const float* x, int in, int out,
             float* result) {
  for (int r = 0; r < out; ++r) {
    // Summed in double, so that adding hundreds of small products loses little precision.
    double sum = bias[static_cast<std::size_t>(r)];
    const float* row = weight.data() + static_cast<std::ptrdiff_t>(r) * in;
    for (int k = 0; k < in; ++k) sum += row[k] * x[k];
    result[r] = static_cast<float>(sum);
  }
}

// Unit-variance frames and prediction outputs of the size an LSTM gives: the first estimate of
// the blank's lead, before real frames are seen.
std::vector<std::vector<float>> randomVectors(int count, int width, bool normal, unsigned seed) {
  std::mt19937 engine(seed);
  std::normal_distribution<float> frameValue(0.0f, 1.0f);
  std::uniform_real_distribution<float> predictionValue(-0.4f, 0.4f);
  std::vector<std::vector<float>> vectors(static_cast<std::size_t>(count), std::vector<float>(static_cast<std::size_t>(width)));
  for (auto& v : vectors) {
    for (float& x : v) x = normal ? frameValue(engine) : predictionValue(engine);
  }
  return vectors;
}

// Encoder side and prediction side have encoderWidth · 640 and 640 · 640 weights plus 640 biases
// each, hence the 2; the output layer has 641 values per token. For 512 and 1,027 that is 738,560
// + 658,307 = 1,396,867. The frame mean and scale are not counted.
long jointParameters(int encoderWidth, int vocabulary) {
  return (static_cast<long>(encoderWidth) + kHidden + 2) * kHidden + static_cast<long>(vocabulary) * (kHidden + 1);
}

void writeDefaultJoint(const fs::path& path, int encoderWidth, int vocabulary, const char* encoderName,
                       const char* decoderName, bool argmax, const std::vector<int>& suppressed,
                       double emissionProbability) {
  JointWeights w = jointWeights(encoderWidth, vocabulary, suppressed);
  // The blank is the last id. blankLead measures against the blank bias already in `w`, so its
  // result is added rather than assigned.
  w.outputBias.back() += blankLead(w, randomVectors(100, encoderWidth, true, 5), randomVectors(20, kHidden, false, 6),
                                   emissionProbability);
  writeJoint(path, w, encoderName, decoderName, argmax);
}

// Pieces "▁a", "▁b", … "▁za…" for ids below `pieces`, then the named extras.
void writeVocabulary(const fs::path& path, int pieces, const std::vector<std::pair<int, std::string>>& extras) {
  std::ofstream out(path);
  out << "{";
  // Base-26 digits, lowest first, as letters: 1 is "b", 26 is "ab", 1023 is "▁jnb". The highest
  // digit is not 'a' except for id 0 itself, so no two ids share a piece. Every third id starts a
  // word, which makes the transcript contain words of several pieces.
  for (int id = 0; id < pieces; ++id) {
    std::string piece = id % 3 == 0 ? "\u2581" : "";
    for (int v = id; ; v /= 26) {
      piece.push_back(static_cast<char>('a' + v % 26));
      if (v < 26) break;
    }
    out << (id ? ", " : "") << "\"" << id << "\": \"" << piece << "\"";
  }
  // Each extra brings its own leading comma, so `pieces` has to be above 0 for valid JSON. Pieces
  // are written without escaping.
  for (const auto& [id, piece] : extras) out << ", \"" << id << "\": \"" << piece << "\"";
  out << "}";
}

// Decimal gigabytes over every regular file below the folder, so on a reused folder a calibrated
// joint from an earlier run counts too.
double gigabytesOf(const fs::path& folder) {
  std::uintmax_t bytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) bytes += entry.file_size();
  }
  return static_cast<double>(bytes) / 1e9;
}

// The parameter count of a folder written earlier, or -1.
long completed(const fs::path& folder) {
  // A missing or empty marker leaves -1 and one without a number gives 0; the callers accept only
  // counts above 0, so both lead to a fresh write.
  std::ifstream marker(folder / "complete");
  long parameters = -1;
  if (marker) marker >> parameters;
  return parameters;
}

FolderSize finished(const fs::path& folder, long parameters) {
  // Written after all the models, so an interrupted run leaves no marker and the next one starts
  // over. The temporary stream closes at the end of this statement, before the sizes are read. The
  // marker holds only the count: after a change to shapes, seeds or emission rates, delete the
  // folder to have it rewritten.
  std::ofstream(folder / "complete") << parameters;
  return {parameters, gigabytesOf(folder)};
}

}  // namespace

// The widths, vocabulary, tensor names, suppressed id and argmax flag used here are repeated in
// the bench's eou(), which writes the calibrated joint in this one's place; change both together.
FolderSize writeEouFolder(const fs::path& folder, sonarelle::StreamingChunkSize size, double emissionProbability) {
  if (const long parameters = completed(folder); parameters > 0) return {parameters, gigabytesOf(folder)};
  // Clears what an unfinished run may have left before anything is written.
  fs::remove_all(folder);
  fs::create_directories(folder);
  long parameters = writeEouEncoder(folder / "streaming_encoder.mlmodelc", size);
  // 1,027 ids: 1,024 pieces, further ids above them, and the blank last at 1026. Decoder and joint
  // must agree on this count, since the decoder embeds the ids the joint emits.
  parameters += writeDecoder(folder / "decoder.mlmodelc", 1027, 1, "targets", "target_length", "decoder");
  writeDefaultJoint(folder / "joint_decision.mlmodelc", 512, 1027, "encoder_step", "decoder_step", true, {1024},
                    emissionProbability);
  parameters += jointParameters(512, 1027);
  writeVocabulary(folder / "vocab.json", 1024, {{1024, "<EOU>"}, {1026, "<blank>"}});
  return finished(folder, parameters);
}

FolderSize writeNemotronFolder(const fs::path& folder, int chunkMs, double emissionProbability) {
  if (const long parameters = completed(folder); parameters > 0) return {parameters, gigabytesOf(folder)};
  constexpr int kLayers = 12, kPreEncode = 9;
  // One mel frame every 10 ms: 560 ms give 56 frames and 2,240 ms give 224.
  const int chunkFrames = chunkMs / 10;
  fs::remove_all(folder);
  fs::create_directories(folder);
  // Describes the tensors written below. The layer count and pre-encode length are shared
  // constants, but the cache lengths 70 and 8 and the widths are spelled out in the text and have
  // to be changed along with the encoder.
  std::ofstream(folder / "metadata.json")
      << "{\"sample_rate\": 16000, \"mel_features\": 128, \"chunk_mel_frames\": " << chunkFrames
      << ", \"chunk_ms\": " << chunkMs << ", \"pre_encode_cache\": " << kPreEncode
      << ", \"total_mel_frames\": " << chunkFrames + kPreEncode
      << ", \"vocab_size\": 1024, \"blank_idx\": 1024, \"encoder_dim\": 1024, \"decoder_hidden\": 640,"
         " \"decoder_layers\": 2, \"cache_channel_shape\": [1, "
      << kLayers << ", 70, 1024], \"cache_time_shape\": [1, " << kLayers << ", 1024, 8]}";
  NemotronEncoder encoder;
  encoder.chunkFrames = chunkFrames;
  encoder.preEncode = kPreEncode;
  encoder.layers = kLayers;
  long parameters = writeNemotronEncoder(folder / "encoder" / "encoder_int8.mlmodelc", encoder);
  parameters += writeDecoder(folder / "decoder.mlmodelc", 1025, 2, "token", "token_length", "decoder_out");
  writeDefaultJoint(folder / "joint.mlmodelc", 1024, 1025, "encoder", "decoder", false, {}, emissionProbability);
  parameters += jointParameters(1024, 1025);
  writeVocabulary(folder / "tokenizer.json", 1024, {});
  return finished(folder, parameters);
}

JointWeights jointWeights(int encoderWidth, int vocabulary, const std::vector<int>& suppressed) {
  // All vectors draw from this one engine, so their order is part of the result: inserting or
  // moving a draw changes every later weight, and the joint no longer matches one already on disk.
  std::mt19937 engine(31);
  JointWeights w;
  w.encoderWidth = encoderWidth;
  w.vocabulary = vocabulary;
  const float hiddenScale = 1.0f / std::sqrt(static_cast<float>(kHidden));
  // Scaling by 1/√width keeps the projection's spread independent of the width: for unit-variance
  // inputs each sum has a variance of about 1/3, whether there are 512 inputs or 1,024.
  w.encoder = uniform(engine, static_cast<std::size_t>(kHidden) * encoderWidth, 1.0f / std::sqrt(static_cast<float>(encoderWidth)));
  w.encoderBias = uniform(engine, kHidden, 0.05f);
  // A small share for the prediction network: with random weights a strong one can reach a
  // state in which the blank wins on every frame, and the stream then stops emitting for good.
  w.prediction = uniform(engine, static_cast<std::size_t>(kHidden) * kHidden, 0.1f * hiddenScale);
  w.predictionBias = uniform(engine, kHidden, 0.05f);
  w.output = uniform(engine, static_cast<std::size_t>(vocabulary) * kHidden, hiddenScale);
  w.outputBias = uniform(engine, static_cast<std::size_t>(vocabulary), 0.05f);
  // Puts the id about 100 below the others, out of reach of scores this small. For the
  // end-of-utterance models this is id 1024, "<EOU>". It is set after the draws, so they are the
  // same with or without suppressed ids.
  for (int id : suppressed) w.outputBias[static_cast<std::size_t>(id)] = -100.0f;
  w.frameMean.assign(static_cast<std::size_t>(encoderWidth), 0.0f);
  w.frameScale.assign(static_cast<std::size_t>(encoderWidth), 1.0f);
  return w;
}

// Returns how much to add to the blank's bias so that about `emissionProbability` of the frame and
// prediction pairs still prefer a token. Needs at least one frame and one prediction output, of
// encoderWidth and 640 values, and a probability from 0 to 1.
float blankLead(const JointWeights& w, const std::vector<std::vector<float>>& frames,
                const std::vector<std::vector<float>>& predictions, double emissionProbability) {
  std::vector<float> margins;
  std::vector<float> a(kHidden), b(kHidden), logits(static_cast<std::size_t>(w.vocabulary));
  std::vector<std::vector<float>> projected;
  // The prediction side does not depend on the frame, so it is projected once and reused for all
  // frames.
  for (const auto& d : predictions) {
    product(w.prediction, w.predictionBias, d.data(), kHidden, kHidden, b.data());
    projected.push_back(b);
  }
  std::size_t next = 0;
  std::vector<float> normalised(static_cast<std::size_t>(w.encoderWidth));
  for (const auto& e : frames) {
    for (std::size_t k = 0; k < normalised.size(); ++k) normalised[k] = (e[k] - w.frameMean[k]) * w.frameScale[k];
    product(w.encoder, w.encoderBias, normalised.data(), w.encoderWidth, kHidden, a.data());
    // Two prediction outputs a frame, in turn, to keep the cost down.
    for (int pair = 0; pair < 2; ++pair, ++next) {
      // `next` runs on across frames: with 20 prediction outputs, frame 0 takes 0 and 1, frame 1
      // takes 2 and 3, and frame 10 starts again at 0.
      const auto& p = projected[next % projected.size()];
      std::vector<float> hidden(kHidden);
      for (int k = 0; k < kHidden; ++k) {
        hidden[static_cast<std::size_t>(k)] = std::max(0.0f, a[static_cast<std::size_t>(k)] + p[static_cast<std::size_t>(k)]);
      }
      product(w.output, w.outputBias, hidden.data(), kHidden, w.vocabulary, logits.data());
      // The best score among the tokens minus the blank's, which is last; above 0 a token wins.
      // Raising the blank's bias by some amount lowers every margin by that amount.
      margins.push_back(*std::max_element(logits.begin(), logits.end() - 1) - logits.back());
    }
  }
  std::sort(margins.begin(), margins.end());
  // Picks the margin that only the wanted share exceeds. With 200 margins and 0.13 the index is
  // 0.87 · 199 = 173.13, cut to 173, leaving 26 larger margins, or 13 %. Those pairs still emit
  // once the blank is raised by this value.
  const auto at = static_cast<std::size_t>((1.0 - emissionProbability) * static_cast<double>(margins.size() - 1));
  return margins[at];
}

long writeNemotronEncoder(const fs::path& path, const NemotronEncoder& e) {
  platform::mil::ModelBuilder builder;
  auto& f = builder.function();
  TransformerLayers n(f, 23);
  // Set before any layer is added, so that it applies to the whole encoder.
  n.int8Matrices = true;
  const int total = e.chunkFrames + e.preEncode;
  auto mel = f.input("mel", DataType::fp32, {1, kMelBands, total});
  f.input("mel_length", DataType::int32, {1});
  std::optional<BuilderValue> prompt;
  if (e.prompts > 0) {
    auto id = f.input("prompt_id", DataType::int32, {1});
    // One index into the table gives [1, 1024], which broadcasts over all frames when encoder()
    // adds it.
    prompt = f.op("gather", {{"x", n.weight("prompt_embedding", {e.prompts, 1024}, 0.5f)}, {"indices", id},
                             {"axis", f.scalar(0)}});
  }
  auto channel = f.input("cache_channel", DataType::fp32, {1, e.layers, e.attentionCache, 1024});
  auto time = f.input("cache_time", DataType::fp32, {1, e.layers, 1024, kTimeCache});
  auto length = f.input("cache_len", DataType::int32, {1});
  // What the pre-encode cache adds after subsampling. For 560 ms, 56 + 9 = 65 mel frames give 9
  // output frames, of which 56 / 8 = 7 are new, so 2 are dropped.
  const int dropped = subsampled(total) - e.chunkFrames / 8;
  const EncoderOutputs out =
      encoder(n, mel, channel, time, {1024, 4096, 8, e.layers, total, dropped, false, true, e.attentionCache, prompt,
                                      e.masksCache ? std::optional(length) : std::nullopt});
  BuilderValue rows = out.rows;
  if (!e.frameMean.empty()) {
    // Optional normalisation of the output itself. The projection below reads these same rows, so
    // its own mean and scale apply on top of this step.
    rows = f.op("mul", {{"x", f.op("sub", {{"x", rows}, {"y", f.floats(DataType::fp32, {1024}, e.frameMean, "out_mean")}})},
                        {"y", f.floats(DataType::fp32, {1024}, e.frameScale, "out_scale")}});
  }
  f.output(e.frameMean.empty() ? out.encoded : n.transpose(rows, {0, 2, 1}), "encoded");
  // Moves the joint's encoder side into the encoder, where it runs once a frame. writeBatchedJoint
  // takes this output, and both need the same JointWeights.
  if (e.projection) f.output(jointEncoderSide(f, *e.projection, rows), "encoder_proj");
  f.output(out.channel, "cache_channel_out");
  f.output(out.time, "cache_time_out");
  f.output(cacheLength(n, length, out.frames, e.attentionCache), "cache_len_out");
  fs::create_directories(path.parent_path());
  writeModel(builder, path);
  return n.parameters;
}

long writeDecoder(const fs::path& path, int vocabulary, int layers, const char* token, const char* tokenLength,
                  const char* output) {
  platform::mil::ModelBuilder builder;
  TransformerLayers n(builder.function(), kPredictionSeed);
  auto x = predictionNetwork(n, vocabulary, layers, token, tokenLength);
  // From [1, 1, 640] to [1, 640, 1], the shape the joints declare for their decoder input.
  n.f.output(n.transpose(x, {1, 2, 0}), output);
  writeModel(builder, path);
  return n.parameters;
}

void writeDecoderJoint(const fs::path& path, const JointWeights& w, int layers) {
  platform::mil::ModelBuilder builder;
  auto& f = builder.function();
  TransformerLayers n(f, kPredictionSeed);
  // Called first on a fresh TransformerLayers with the seed writeDecoder uses, so the same
  // vocabulary and layer count give the same prediction weights. The joint's weights come from `w`
  // and do not disturb the draws.
  auto x = predictionNetwork(n, w.vocabulary, layers, "token", "token_length");
  auto encoderStep = n.reshape(f.input("encoder", DataType::fp32, {1, w.encoderWidth, 1}), {1, w.encoderWidth});
  f.output(jointScores(n, w, jointEncoderSide(f, w, encoderStep), n.reshape(x, {1, kHidden})), "logits");
  writeModel(builder, path);
}

// Scores k frames against one prediction output in a single call. The input is already projected,
// so the encoder side is left out here; the result is [1, k, 1, vocabulary].
void writeBatchedJoint(const fs::path& path, const JointWeights& w, int k) {
  platform::mil::ModelBuilder builder;
  auto& f = builder.function();
  TransformerLayers n(f, 0);
  auto projected = f.input("encoder_proj", DataType::fp32, {1, k, kHidden});
  auto decoderStep = n.reshape(f.input("decoder", DataType::fp32, {1, kHidden, 1}), {1, kHidden});
  f.output(n.reshape(jointScores(n, w, projected, decoderStep), {1, k, 1, w.vocabulary}), "logits");
  writeModel(builder, path);
}

void writeJoint(const fs::path& path, const JointWeights& w, const char* encoderName, const char* decoderName,
                bool argmax) {
  platform::mil::ModelBuilder builder;
  auto& f = builder.function();
  TransformerLayers n(f, 0);
  auto encoderStep = n.reshape(f.input(encoderName, DataType::fp32, {1, w.encoderWidth, 1}), {1, w.encoderWidth});
  auto decoderStep = n.reshape(f.input(decoderName, DataType::fp32, {1, kHidden, 1}), {1, kHidden});
  auto scores = jointScores(n, w, jointEncoderSide(f, w, encoderStep), decoderStep);  // [1, vocabulary]
  // With argmax the model returns just the winning id as [1, 1, 1]; without it the caller gets all
  // scores and chooses for itself.
  if (argmax) {
    auto best = f.op("reduce_argmax", {{"x", scores}, {"axis", f.scalar(-1)}, {"keep_dims", f.boolean(true)}});
    f.output(n.reshape(best, {1, 1, 1}), "token_id");
  } else {
    f.output(scores, "logits");
  }
  // Calibration writes the same path up to four times, so the previous round's model is removed
  // first.
  fs::remove_all(path);
  writeModel(builder, path);
}

}  // namespace streaming_bench
