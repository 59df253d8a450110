#include "StreamingBenchModels.h"

#include <algorithm>
#include <cmath>
#include <fstream>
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

constexpr int kMelBands = 128;
constexpr int kSubsamplingChannels = 256;
constexpr int kAttentionCache = 70;
constexpr int kTimeCache = 8;  // kernel 9, causal
constexpr int kKernel = kTimeCache + 1;
constexpr int kHidden = 640;

// How an encoder is shaped and named.
struct EncoderShape {
  int width, feedForward, heads, layers;
  int melFrames;       // of the input, the pre-encode cache included
  int droppedFrames;   // leading output frames that belong to the cache
  bool layersFirst;    // caches [layers, 1, …] (end of utterance) or [1, layers, …] (Nemotron)
  bool int8;
};

int subsampled(int frames) {
  for (int i = 0; i < 3; ++i) frames = (frames - 1) / 2 + 1;  // 3×3, stride 2, padding 1
  return frames;
}

struct EncoderOutputs {
  BuilderValue encoded, channel, time;
  int frames;
};

// The cache-aware Conformer encoder over `mel` [1, 128, melFrames].
EncoderOutputs encoder(TransformerLayers& n, BuilderValue mel, BuilderValue channelCache, BuilderValue timeCache,
                       const EncoderShape& s) {
  const int w = s.width;
  auto x = n.reshape(n.transpose(mel, {0, 2, 1}), {1, 1, s.melFrames, kMelBands});
  x = n.relu(n.conv(x, "sub.conv1", 1, kSubsamplingChannels, {3, 3}, 2, 1, 1));
  for (const char* stage : {"sub.conv2", "sub.conv3"}) {
    x = n.conv(x, join(stage, ".dw"), kSubsamplingChannels, kSubsamplingChannels, {3, 3}, 2, 1, kSubsamplingChannels);
    x = n.relu(n.conv(x, join(stage, ".pw"), kSubsamplingChannels, kSubsamplingChannels, {1, 1}, 1, 0, 1));
  }
  const int all = subsampled(s.melFrames);
  const int t = all - s.droppedFrames;
  constexpr int kFlat = kSubsamplingChannels * kMelBands / 8;
  x = n.reshape(n.transpose(x, {0, 2, 1, 3}), {1, all, kFlat});
  if (s.droppedFrames > 0) x = n.slice(x, {0, s.droppedFrames, 0}, {1, all, kFlat});
  x = n.linear(x, "sub.out", kFlat, w);

  // Layer l's cache, as [1, frames, width] or [1, width, frames].
  const auto layerCache = [&](BuilderValue cache, int l, int rows, int columns, std::vector<int32_t> shape) {
    auto one = s.layersFirst ? n.slice(cache, {l, 0, 0, 0}, {l + 1, 1, rows, columns})
                             : n.slice(cache, {0, l, 0, 0}, {1, l + 1, rows, columns});
    return n.reshape(one, std::move(shape));
  };
  std::vector<BuilderValue> channels, times;
  for (int l = 0; l < s.layers; ++l) {
    const std::string layer = join("layer", std::to_string(l));
    x = n.halfStepFeedForward(x, join(layer, ".ff1"), w, s.feedForward);

    auto h = n.norm(x, join(layer, ".att.ln"), w);
    auto keys = n.concat({layerCache(channelCache, l, kAttentionCache, w, {1, kAttentionCache, w}), h}, 1);
    channels.push_back(n.reshape(n.slice(keys, {0, t, 0}, {1, kAttentionCache + t, w}), {1, 1, kAttentionCache, w}));
    const int32_t headWidth = w / s.heads;
    auto q = n.splitHeads(n.linear(h, join(layer, ".att.q"), w, w), s.heads, headWidth);
    auto k = n.splitHeads(n.linear(keys, join(layer, ".att.k"), w, w), s.heads, headWidth);
    auto v = n.splitHeads(n.linear(keys, join(layer, ".att.v"), w, w), s.heads, headWidth);
    x = n.add(x, n.linear(n.mergeHeads(n.attention(q, k, v, std::nullopt), w), join(layer, ".att.o"), w, w));

    auto c = n.transpose(n.norm(x, join(layer, ".conv.ln"), w), {0, 2, 1});  // [1, w, t]
    c = n.conv(c, join(layer, ".conv.pw1"), w, 2 * w, {1}, 1, 0, 1);
    auto halves = n.f.operation("split", {{"x", c}, {"num_splits", n.f.scalar(2)}, {"axis", n.f.scalar(1)}});
    c = n.f.op("mul", {{"x", halves[0]}, {"y", n.f.op("sigmoid", {{"x", halves[1]}})}});
    auto joined = n.concat({layerCache(timeCache, l, w, kTimeCache, {1, w, kTimeCache}), c}, 2);  // [1, w, 8 + t]
    times.push_back(n.reshape(n.slice(joined, {0, 0, t}, {1, w, kTimeCache + t}), {1, 1, w, kTimeCache}));
    c = n.conv(joined, join(layer, ".conv.dw"), w, w, {kKernel}, 1, 0, w);
    c = n.silu(n.batchNorm(c, join(layer, ".conv.bn"), w));
    c = n.conv(c, join(layer, ".conv.pw2"), w, w, {1}, 1, 0, 1);
    x = n.add(x, n.transpose(c, {0, 2, 1}));

    x = n.halfStepFeedForward(x, join(layer, ".ff2"), w, s.feedForward);
    x = n.norm(x, join(layer, ".out_ln"), w);
  }
  const int axis = s.layersFirst ? 0 : 1;
  return {n.transpose(x, {0, 2, 1}), n.concat(channels, axis), n.concat(times, axis), t};
}

BuilderValue cacheLength(TransformerLayers& n, BuilderValue length, int frames) {
  return n.f.op("minimum", {{"x", n.add(length, n.f.scalar(frames))}, {"y", n.f.scalar(kAttentionCache)}});
}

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
  auto mel = n.concat({preCache, signal}, 2);
  const EncoderOutputs out = encoder(n, mel, channel, time, {512, 2048, 8, 17, pre + frames, 0, true, false});
  f.output(out.encoded, "encoded_output");
  f.output(n.slice(mel, {0, 0, frames}, {1, kMelBands, pre + frames}), "new_pre_cache");
  f.output(out.channel, "new_cache_last_channel");
  f.output(out.time, "new_cache_last_time");
  f.output(cacheLength(n, length, out.frames), "new_cache_last_channel_len");
  builder.write(path.string());
  return n.parameters;
}

long writeNemotronEncoder(const fs::path& path, int chunkFrames, int preEncode, int layers) {
  platform::mil::ModelBuilder builder;
  auto& f = builder.function();
  TransformerLayers n(f, 23);
  n.int8Matrices = true;
  const int total = chunkFrames + preEncode;
  auto mel = f.input("mel", DataType::fp32, {1, kMelBands, total});
  f.input("mel_length", DataType::int32, {1});
  auto channel = f.input("cache_channel", DataType::fp32, {1, layers, kAttentionCache, 1024});
  auto time = f.input("cache_time", DataType::fp32, {1, layers, 1024, kTimeCache});
  auto length = f.input("cache_len", DataType::int32, {1});
  const int dropped = subsampled(total) - chunkFrames / 8;
  const EncoderOutputs out = encoder(n, mel, channel, time, {1024, 4096, 8, layers, total, dropped, false, true});
  f.output(out.encoded, "encoded");
  f.output(out.channel, "cache_channel_out");
  f.output(out.time, "cache_time_out");
  f.output(cacheLength(n, length, out.frames), "cache_len_out");
  fs::create_directories(path.parent_path());
  builder.write(path.string());
  return n.parameters;
}

// The prediction network: "<token>" [1, 1] and h, c [layers, 1, 640] → "<output>" [1, 640, 1],
// "h_out", "c_out".
long writeDecoder(const fs::path& path, int vocabulary, int layers, const char* token, const char* tokenLength,
                  const char* output) {
  platform::mil::ModelBuilder builder;
  auto& f = builder.function();
  TransformerLayers n(f, 29);
  auto targets = f.input(token, DataType::int32, {1, 1});
  f.input(tokenLength, DataType::int32, {1});
  auto hIn = f.input("h_in", DataType::fp32, {layers, 1, kHidden});
  auto cIn = f.input("c_in", DataType::fp32, {layers, 1, kHidden});
  auto x = f.op("gather", {{"x", n.weight("embedding", {vocabulary, kHidden}, 1.0f)}, {"indices", targets},
                           {"axis", f.scalar(0)}});  // [1, 1, 640]
  std::vector<BuilderValue> hs, cs;
  for (int l = 0; l < layers; ++l) {
    const auto state = [&](BuilderValue all) { return n.reshape(n.slice(all, {l, 0, 0}, {l + 1, 1, kHidden}), {1, kHidden}); };
    auto outs = n.lstm(x, state(hIn), state(cIn), join("lstm", std::to_string(l)), kHidden, kHidden);
    x = outs[0];
    hs.push_back(n.reshape(outs[1], {1, 1, kHidden}));
    cs.push_back(n.reshape(outs[2], {1, 1, kHidden}));
  }
  f.output(n.transpose(x, {1, 2, 0}), output);
  f.output(layers == 1 ? hs[0] : n.concat(hs, 0), "h_out");
  f.output(layers == 1 ? cs[0] : n.concat(cs, 0), "c_out");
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

long jointParameters(int encoderWidth, int vocabulary) {
  return (static_cast<long>(encoderWidth) + kHidden + 2) * kHidden + static_cast<long>(vocabulary) * (kHidden + 1);
}

void writeDefaultJoint(const fs::path& path, int encoderWidth, int vocabulary, const char* encoderName,
                       const char* decoderName, bool argmax, const std::vector<int>& suppressed,
                       double emissionProbability) {
  JointWeights w = jointWeights(encoderWidth, vocabulary, suppressed);
  w.outputBias.back() += blankLead(w, randomVectors(100, encoderWidth, true, 5), randomVectors(20, kHidden, false, 6),
                                   emissionProbability);
  writeJoint(path, w, encoderName, decoderName, argmax);
}

// Pieces "▁a", "▁b", … "▁za…" for ids below `pieces`, then the named extras.
void writeVocabulary(const fs::path& path, int pieces, const std::vector<std::pair<int, std::string>>& extras) {
  std::ofstream out(path);
  out << "{";
  for (int id = 0; id < pieces; ++id) {
    std::string piece = id % 3 == 0 ? "\u2581" : "";
    for (int v = id; ; v /= 26) {
      piece.push_back(static_cast<char>('a' + v % 26));
      if (v < 26) break;
    }
    out << (id ? ", " : "") << "\"" << id << "\": \"" << piece << "\"";
  }
  for (const auto& [id, piece] : extras) out << ", \"" << id << "\": \"" << piece << "\"";
  out << "}";
}

double gigabytesOf(const fs::path& folder) {
  std::uintmax_t bytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) bytes += entry.file_size();
  }
  return static_cast<double>(bytes) / 1e9;
}

// The parameter count of a folder written earlier, or -1.
long completed(const fs::path& folder) {
  std::ifstream marker(folder / "complete");
  long parameters = -1;
  if (marker) marker >> parameters;
  return parameters;
}

FolderSize finished(const fs::path& folder, long parameters) {
  std::ofstream(folder / "complete") << parameters;
  return {parameters, gigabytesOf(folder)};
}

}  // namespace

FolderSize writeEouFolder(const fs::path& folder, sonarelle::StreamingChunkSize size, double emissionProbability) {
  if (const long parameters = completed(folder); parameters > 0) return {parameters, gigabytesOf(folder)};
  fs::remove_all(folder);
  fs::create_directories(folder);
  long parameters = writeEouEncoder(folder / "streaming_encoder.mlmodelc", size);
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
  const int chunkFrames = chunkMs / 10;
  fs::remove_all(folder);
  fs::create_directories(folder);
  std::ofstream(folder / "metadata.json")
      << "{\"sample_rate\": 16000, \"mel_features\": 128, \"chunk_mel_frames\": " << chunkFrames
      << ", \"chunk_ms\": " << chunkMs << ", \"pre_encode_cache\": " << kPreEncode
      << ", \"total_mel_frames\": " << chunkFrames + kPreEncode
      << ", \"vocab_size\": 1024, \"blank_idx\": 1024, \"encoder_dim\": 1024, \"decoder_hidden\": 640,"
         " \"decoder_layers\": 2, \"cache_channel_shape\": [1, "
      << kLayers << ", 70, 1024], \"cache_time_shape\": [1, " << kLayers << ", 1024, 8]}";
  long parameters = writeNemotronEncoder(folder / "encoder" / "encoder_int8.mlmodelc", chunkFrames, kPreEncode, kLayers);
  parameters += writeDecoder(folder / "decoder.mlmodelc", 1025, 2, "token", "token_length", "decoder_out");
  writeDefaultJoint(folder / "joint.mlmodelc", 1024, 1025, "encoder", "decoder", false, {}, emissionProbability);
  parameters += jointParameters(1024, 1025);
  writeVocabulary(folder / "tokenizer.json", 1024, {});
  return finished(folder, parameters);
}

JointWeights jointWeights(int encoderWidth, int vocabulary, const std::vector<int>& suppressed) {
  std::mt19937 engine(31);
  JointWeights w;
  w.encoderWidth = encoderWidth;
  w.vocabulary = vocabulary;
  const float hiddenScale = 1.0f / std::sqrt(static_cast<float>(kHidden));
  w.encoder = uniform(engine, static_cast<std::size_t>(kHidden) * encoderWidth, 1.0f / std::sqrt(static_cast<float>(encoderWidth)));
  w.encoderBias = uniform(engine, kHidden, 0.05f);
  // A small share for the prediction network: with random weights a strong one can reach a
  // state in which the blank wins on every frame, and the stream then stops emitting for good.
  w.prediction = uniform(engine, static_cast<std::size_t>(kHidden) * kHidden, 0.1f * hiddenScale);
  w.predictionBias = uniform(engine, kHidden, 0.05f);
  w.output = uniform(engine, static_cast<std::size_t>(vocabulary) * kHidden, hiddenScale);
  w.outputBias = uniform(engine, static_cast<std::size_t>(vocabulary), 0.05f);
  for (int id : suppressed) w.outputBias[static_cast<std::size_t>(id)] = -100.0f;
  w.frameMean.assign(static_cast<std::size_t>(encoderWidth), 0.0f);
  w.frameScale.assign(static_cast<std::size_t>(encoderWidth), 1.0f);
  return w;
}

float blankLead(const JointWeights& w, const std::vector<std::vector<float>>& frames,
                const std::vector<std::vector<float>>& predictions, double emissionProbability) {
  std::vector<float> margins;
  std::vector<float> a(kHidden), b(kHidden), logits(static_cast<std::size_t>(w.vocabulary));
  std::vector<std::vector<float>> projected;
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
      const auto& p = projected[next % projected.size()];
      std::vector<float> hidden(kHidden);
      for (int k = 0; k < kHidden; ++k) {
        hidden[static_cast<std::size_t>(k)] = std::max(0.0f, a[static_cast<std::size_t>(k)] + p[static_cast<std::size_t>(k)]);
      }
      product(w.output, w.outputBias, hidden.data(), kHidden, w.vocabulary, logits.data());
      margins.push_back(*std::max_element(logits.begin(), logits.end() - 1) - logits.back());
    }
  }
  std::sort(margins.begin(), margins.end());
  const auto at = static_cast<std::size_t>((1.0 - emissionProbability) * static_cast<double>(margins.size() - 1));
  return margins[at];
}

void writeJoint(const fs::path& path, const JointWeights& w, const char* encoderName, const char* decoderName,
                bool argmax) {
  platform::mil::ModelBuilder builder;
  auto& f = builder.function();
  TransformerLayers n(f, 0);
  const auto linear = [&](BuilderValue x, const std::vector<float>& weight, const std::vector<float>& bias, int in,
                          int out, const std::string& name) {
    return f.op("linear", {{"x", x},
                           {"weight", f.floats(DataType::fp32, {out, in}, weight, join(name, ".w"))},
                           {"bias", f.floats(DataType::fp32, {out}, bias, join(name, ".b"))}});
  };
  auto encoderStep = n.reshape(f.input(encoderName, DataType::fp32, {1, w.encoderWidth, 1}), {1, w.encoderWidth});
  encoderStep = f.op("mul", {{"x", f.op("sub", {{"x", encoderStep},
                                                {"y", f.floats(DataType::fp32, {w.encoderWidth}, w.frameMean, "frame_mean")}})},
                             {"y", f.floats(DataType::fp32, {w.encoderWidth}, w.frameScale, "frame_scale")}});
  auto decoderStep = n.reshape(f.input(decoderName, DataType::fp32, {1, kHidden, 1}), {1, kHidden});
  auto sum = n.add(linear(encoderStep, w.encoder, w.encoderBias, w.encoderWidth, kHidden, "enc"),
                   linear(decoderStep, w.prediction, w.predictionBias, kHidden, kHidden, "pred"));
  auto scores = linear(n.relu(sum), w.output, w.outputBias, kHidden, w.vocabulary, "out");  // [1, vocabulary]
  if (argmax) {
    auto best = f.op("reduce_argmax", {{"x", scores}, {"axis", f.scalar(-1)}, {"keep_dims", f.boolean(true)}});
    f.output(n.reshape(best, {1, 1, 1}), "token_id");
  } else {
    f.output(scores, "logits");
  }
  fs::remove_all(path);
  builder.write(path.string());
}

}  // namespace streaming_bench
