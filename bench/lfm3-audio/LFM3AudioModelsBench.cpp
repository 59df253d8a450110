// lfm3-audio-models-bench: measures the LFM3-Audio model runners on builder models of realistic
// size, each model wrapped so that the time inside its predictions is counted apart:
//   - the Core ML backbone (2 stages of 3 attention layers, hidden 2048, head dimension 64, 8
//     key/value heads, feed-forward 8192, int8 weights through the decompression op, 4,096-slot
//     state caches; functions q 1 at spans 512 and 4,096, q 13 and 16 deferred, q 64) and its
//     top-k head (2048 → 125,056 in 8 chunks, top-k 16): per decoded token the stage calls, the
//     head call and the backbone's own work; a 400-row prefill; resident memory while decoding
//     up to --positions cache positions;
//   - the streaming audio encoder (8× convolutional subsampling, 6 conformer-style layers of
//     512 with convolution and 31-position key/value caches, projected to 2,048; functions n12,
//     n96, n375): 30 s of mel frames through "n375" and through live "n12" calls, the time
//     outside predictions.
// Own work is the wall time of the runner's operation minus the time inside predictions.
//
// --layers sets the attention layers per stage (default 3). The runtime keeps each loaded
// function's weights decompressed, so every loaded stage function holds its own copy.
//
//   lfm3-audio-models-bench <work directory> [--positions P] [--tokens N] [--threads T] [--layers L]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ASR/LFM3Audio/LFM3AudioCoreMLBackbone.h"
#include "ASR/LFM3Audio/LFM3AudioCoreMLEncoder.h"
#include "ASR/LFM3Audio/LFM3AudioEncoderPlanner.h"
#include "ASR/LFM3Audio/LFM3AudioPackConfig.h"
#include "BenchmarkNetworks.h"
#include "LFM3AudioModelFixtures.h"
#include "ModelRuntime/Builder/ModelBuilder.h"
#include "ModelRuntime/MLModel.h"

namespace {

using namespace platform::mil;
using benchmark_support::join;
using Clock = std::chrono::steady_clock;

constexpr int kHidden = 2048;
constexpr int kHeadDim = 64;
constexpr int kHeads = kHidden / kHeadDim;  // 32 query heads
constexpr int kKvHeads = 8;
constexpr int kGroup = kHeads / kKvHeads;
constexpr int kFeedForward = 8192;
constexpr int kCache = 4096;
constexpr int kFifo = 128;
int layersPerStage = 3;  // --layers
constexpr int kVocab = 125056;
constexpr int kChunks = 8;
constexpr int kTopK = 16;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// TimedModel runs another model and counts the time spent inside its predictions.
class TimedModel : public platform::MLModel {
 public:
  explicit TimedModel(std::shared_ptr<platform::MLModel> inner)
      : MLModel(inner->modelDescription(), inner->configuration()), inner_(std::move(inner)) {}
  std::shared_ptr<platform::MLState> makeState() override { return inner_->makeState(); }
  static std::atomic<long long>& total() {
    static std::atomic<long long> nanoseconds{0};
    return nanoseconds;
  }
  long long own() const { return own_; }

 protected:
  std::shared_ptr<platform::MLFeatureProvider> predict(const platform::MLFeatureProvider& input, platform::MLState* state,
                                                       const platform::MLPredictionOptions& options) override {
    const auto start = Clock::now();
    auto result = state ? inner_->prediction(input, *state, options) : inner_->prediction(input, options);
    const long long spent = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    total() += spent;
    own_ += spent;
    return result;
  }

 private:
  std::shared_ptr<platform::MLModel> inner_;
  long long own_ = 0;
};

struct Weights {
  ModelFunctionBuilder& f;
  std::mt19937& engine;
  long& parameters;

  // An fp16 weight stored as int8 with one fp16 scale per output row.
  BuilderValue int8Weight(int out, int in) {
    Tensor data = Tensor::zeros(DataType::int32, {out, in});
    std::uniform_int_distribution<int> u(-127, 127);
    for (int64_t i = 0; i < data.count(); ++i) data.i32()[i] = u(engine);
    Tensor scale = Tensor::zeros(DataType::fp16, {out, 1});
    for (int64_t i = 0; i < out; ++i) scale.f32()[i] = 1.0f / (127.0f * std::sqrt(static_cast<float>(in)));
    parameters += static_cast<long>(out) * in;
    return f.op("constexpr_blockwise_shift_scale",
                {{"data", f.constant(data, "", DataType::int8)}, {"scale", f.constant(scale)}});
  }
  BuilderValue fp16Weight(const Shape& shape, float range) {
    Tensor t = Tensor::zeros(DataType::fp16, shape);
    std::uniform_real_distribution<float> u(-range, range);
    for (int64_t i = 0; i < t.count(); ++i) t.f32()[i] = u(engine);
    parameters += static_cast<long>(t.count());
    return f.constant(t);
  }
  BuilderValue linear(BuilderValue x, BuilderValue weight) { return f.op("linear", {{"x", x}, {"weight", weight}}); }
  BuilderValue norm(BuilderValue x) { return f.op("layer_norm", {{"x", x}, {"axes", f.ints({-1})}, {"epsilon", f.scalar(1e-5f, DataType::fp16)}}); }
  BuilderValue reshape(BuilderValue x, std::vector<int32_t> shape) { return f.op("reshape", {{"x", x}, {"shape", f.ints(shape)}}); }
  BuilderValue transpose(BuilderValue x, std::vector<int32_t> perm) { return f.op("transpose", {{"x", x}, {"perm", f.ints(perm)}}); }
  BuilderValue slice(BuilderValue x, std::vector<int32_t> begin, std::vector<int32_t> end) {
    return f.op("slice_by_index", {{"x", x}, {"begin", f.ints(begin)}, {"end", f.ints(end)}});
  }
};

// Rotates [1, heads, q, 64] by the rotary tables [1, 1, q, 64].
BuilderValue rotate(Weights& w, BuilderValue x, BuilderValue cosines, BuilderValue sines, int heads, int q) {
  auto& f = w.f;
  auto first = w.slice(x, {0, 0, 0, 0}, {1, heads, q, kHeadDim / 2});
  auto second = w.slice(x, {0, 0, 0, kHeadDim / 2}, {1, heads, q, kHeadDim});
  auto turned = f.op("concat", {{"values", std::vector<BuilderValue>{f.op("mul", {{"x", second}, {"y", f.scalar(-1.0f, DataType::fp16)}}), first}},
                                {"axis", f.scalar(3)}, {"interleave", f.boolean(false)}});
  return f.op("add", {{"x", f.op("mul", {{"x", x}, {"y", cosines}})}, {"y", f.op("mul", {{"x", turned}, {"y", sines}})}});
}

void addStageFunction(ModelBuilder& b, const std::string& name, int q, int span, unsigned seed, long& parameters) {
  auto& f = b.function(name);
  std::mt19937 engine(seed);  // every function of a stage has the same weights
  Weights w{f, engine, parameters};
  auto x = f.input("x", DataType::fp16, {1, q, kHidden});
  auto cosG = w.reshape(f.input("cos_g", DataType::fp16, {1, q, kHeadDim}), {1, 1, q, kHeadDim});
  auto sinG = w.reshape(f.input("sin_g", DataType::fp16, {1, q, kHeadDim}), {1, 1, q, kHeadDim});
  f.input("cos_s", DataType::fp16, {1, q, kHeadDim});
  f.input("sin_s", DataType::fp16, {1, q, kHeadDim});
  auto maskG = f.input("mask_g", DataType::fp16, {1, 1, q, span});
  f.input("mask_s", DataType::fp16, {1, 1, q, kFifo + q});
  f.input("onehot", DataType::fp16, {span});
  auto writePos = f.input("write_pos", DataType::int32, {1});
  std::vector<int32_t> rows(static_cast<std::size_t>(q));
  for (int i = 0; i < q; ++i) rows[static_cast<std::size_t>(i)] = i;
  auto slots = f.op("add", {{"x", writePos}, {"y", f.ints(rows)}});
  auto mask = f.op("tile", {{"x", maskG}, {"reps", f.ints({1, 1, kGroup, 1})}});
  for (int layer = 0; layer < layersPerStage; ++layer) {
    auto keys = f.state(join("k", std::to_string(layer)), DataType::fp16, {1, kKvHeads, kCache, kHeadDim});
    auto values = f.state(join("v", std::to_string(layer)), DataType::fp16, {1, kKvHeads, kCache, kHeadDim});
    auto h = w.norm(x);
    auto qh = rotate(w, w.transpose(w.reshape(w.linear(h, w.int8Weight(kHidden, kHidden)), {1, q, kHeads, kHeadDim}), {0, 2, 1, 3}),
                     cosG, sinG, kHeads, q);
    auto kh = rotate(w, w.transpose(w.reshape(w.linear(h, w.int8Weight(kKvHeads * kHeadDim, kHidden)), {1, q, kKvHeads, kHeadDim}), {0, 2, 1, 3}),
                     cosG, sinG, kKvHeads, q);
    auto vh = w.transpose(w.reshape(w.linear(h, w.int8Weight(kKvHeads * kHeadDim, kHidden)), {1, q, kKvHeads, kHeadDim}), {0, 2, 1, 3});
    BuilderValue caches[2];
    int c = 0;
    for (auto [state, update] : {std::pair{keys, kh}, std::pair{values, vh}}) {
      auto next = f.op("scatter", {{"data", f.op("read_state", {{"input", state}})}, {"indices", slots}, {"updates", update},
                                   {"axis", f.scalar(2)}, {"mode", f.text("update")}});
      f.operation("write_state", {{"input", state}, {"data", next}});
      caches[c++] = span < kCache ? w.slice(next, {0, 0, 0, 0}, {1, kKvHeads, span, kHeadDim}) : next;
    }
    auto grouped = w.reshape(qh, {1, kKvHeads, kGroup * q, kHeadDim});
    auto attended = f.op("scaled_dot_product_attention", {{"query", grouped}, {"key", caches[0]}, {"value", caches[1]}, {"attn_mask", mask}});
    auto merged = w.reshape(w.transpose(w.reshape(attended, {1, kHeads, q, kHeadDim}), {0, 2, 1, 3}), {1, q, kHidden});
    x = f.op("add", {{"x", x}, {"y", w.linear(merged, w.int8Weight(kHidden, kHidden))}});
    auto up = f.op("gelu", {{"x", w.linear(w.norm(x), w.int8Weight(kFeedForward, kHidden))}, {"mode", f.text("TANH_APPROXIMATION")}});
    x = f.op("add", {{"x", x}, {"y", w.linear(up, w.int8Weight(kHidden, kFeedForward))}});
  }
  f.output(x, "h");
}

struct StageSpec {
  std::string name;
  int q;
  int span;
};
const std::vector<StageSpec> kStageFunctions = {
    {"decode_512", 1, 512}, {"decode", 1, kCache}, {"prefill_13", 13, kCache}, {"prefill_16", 16, kCache}, {"prefill_64", 64, kCache}};

long writeStages(const std::filesystem::path& directory) {
  long parameters = 0;
  for (int stage = 0; stage < 2; ++stage) {
    ModelBuilder b;
    long perFunction = 0;
    for (const StageSpec& spec : kStageFunctions) {
      perFunction = 0;
      addStageFunction(b, spec.name, spec.q, spec.span, 100 + static_cast<unsigned>(stage), perFunction);
    }
    parameters += perFunction;
    b.write((directory / join("stage", std::to_string(stage) + ".mlmodelc")).string());
  }
  return parameters;
}

long writeHead(const std::filesystem::path& directory) {
  ModelBuilder b;
  auto& f = b.function();
  std::mt19937 engine(7);
  long parameters = 0;
  Weights w{f, engine, parameters};
  auto h = f.input("h", DataType::fp16, {1, 1, kHidden});
  auto rp = f.input("rp", DataType::fp16, {1, 1, kVocab});
  auto logits = f.op("add", {{"x", w.linear(h, w.int8Weight(kVocab, kHidden))}, {"y", rp}});
  auto chunked = w.reshape(logits, {1, kChunks, kVocab / kChunks});
  auto top = f.operation("topk", {{"x", chunked}, {"k", f.scalar(kTopK)}, {"axis", f.scalar(-1)}});
  f.output(top[0], "topk_v");
  f.output(top[1], "topk_i");
  b.write((directory / "head.mlmodelc").string());
  return parameters;
}

// --- Encoder ---

void addEncoderFunction(ModelBuilder& b, int t, long& parameters) {
  auto& f = b.function(join("n", std::to_string(t)));
  std::mt19937 engine(11);
  Weights w{f, engine, parameters};
  constexpr int kModel = 512, kLayers = 6, kCacheFrames = 31, kKernel = 5;
  auto mel = f.input("mel", DataType::fp16, {1, 128, 8 * t + 8});
  auto m1 = f.input("m1", DataType::fp16, {4 * t + 4});
  auto m2 = f.input("m2", DataType::fp16, {2 * t + 2});
  auto mask = w.reshape(f.input("mask", DataType::fp16, {t, kCacheFrames + t}), {1, 1, t, kCacheFrames + t});
  auto conv = f.input("conv", DataType::fp16, {kLayers, kModel, kKernel - 1});
  auto keys = f.input("k", DataType::fp16, {kLayers, kCacheFrames, kModel});
  auto values = f.input("v", DataType::fp16, {kLayers, kCacheFrames, kModel});
  auto subsample = [&](BuilderValue x, int cin, int cout) {
    return f.op("relu", {{"x", f.op("conv", {{"x", x}, {"weight", w.fp16Weight({cout, cin, 3}, 1.0f / std::sqrt(3.0f * cin))},
                                             {"strides", f.ints({2})}, {"pad_type", f.text("custom")}, {"pad", f.ints({1, 1})}})}});
  };
  auto x = f.op("mul", {{"x", subsample(mel, 128, 256)}, {"y", w.reshape(m1, {1, 1, 4 * t + 4})}});
  x = f.op("mul", {{"x", subsample(x, 256, 256)}, {"y", w.reshape(m2, {1, 1, 2 * t + 2})}});
  x = subsample(x, 256, kModel);                                     // [1, 512, t + 1]
  x = w.transpose(w.slice(x, {0, 0, 1}, {1, kModel, t + 1}), {0, 2, 1});  // [1, t, 512]
  std::vector<BuilderValue> convOut, keysOut, valuesOut;
  for (int layer = 0; layer < kLayers; ++layer) {
    auto ff = w.linear(f.op("silu", {{"x", w.linear(w.norm(x), w.fp16Weight({2048, kModel}, 0.04f))}}), w.fp16Weight({kModel, 2048}, 0.02f));
    x = f.op("add", {{"x", x}, {"y", f.op("mul", {{"x", ff}, {"y", f.scalar(0.5f, DataType::fp16)}})}});
    auto h = w.norm(x);
    auto layerCache = [&](BuilderValue cache) {
      return w.slice(cache, {layer, 0, 0}, {layer + 1, kCacheFrames, kModel});
    };
    auto k = f.op("concat", {{"values", std::vector<BuilderValue>{layerCache(keys), w.linear(h, w.fp16Weight({kModel, kModel}, 0.04f))}},
                             {"axis", f.scalar(1)}, {"interleave", f.boolean(false)}});
    auto v = f.op("concat", {{"values", std::vector<BuilderValue>{layerCache(values), w.linear(h, w.fp16Weight({kModel, kModel}, 0.04f))}},
                             {"axis", f.scalar(1)}, {"interleave", f.boolean(false)}});
    keysOut.push_back(w.slice(k, {0, t, 0}, {1, t + kCacheFrames, kModel}));
    valuesOut.push_back(w.slice(v, {0, t, 0}, {1, t + kCacheFrames, kModel}));
    auto heads = [&](BuilderValue y, int length) { return w.transpose(w.reshape(y, {1, length, 8, 64}), {0, 2, 1, 3}); };
    auto qh = heads(w.linear(h, w.fp16Weight({kModel, kModel}, 0.04f)), t);
    auto attended = f.op("scaled_dot_product_attention",
                         {{"query", qh}, {"key", heads(k, t + kCacheFrames)}, {"value", heads(v, t + kCacheFrames)}, {"attn_mask", mask}});
    x = f.op("add", {{"x", x}, {"y", w.linear(w.reshape(w.transpose(attended, {0, 2, 1, 3}), {1, t, kModel}), w.fp16Weight({kModel, kModel}, 0.04f))}});
    // Depthwise convolution over the cached frames and the call's own.
    auto channels = w.transpose(w.norm(x), {0, 2, 1});  // [1, 512, t]
    auto cached = w.slice(conv, {layer, 0, 0}, {layer + 1, kModel, kKernel - 1});
    auto joined = f.op("concat", {{"values", std::vector<BuilderValue>{cached, channels}}, {"axis", f.scalar(2)}, {"interleave", f.boolean(false)}});
    convOut.push_back(w.slice(joined, {0, 0, t}, {1, kModel, t + kKernel - 1}));
    auto depthwise = f.op("conv", {{"x", joined}, {"weight", w.fp16Weight({kModel, 1, kKernel}, 0.3f)}, {"groups", f.scalar(kModel)},
                                   {"strides", f.ints({1})}, {"pad_type", f.text("valid")}});
    x = f.op("add", {{"x", x}, {"y", w.transpose(f.op("silu", {{"x", depthwise}}), {0, 2, 1})}});
  }
  auto stack = [&](const std::vector<BuilderValue>& parts) {
    return f.op("concat", {{"values", parts}, {"axis", f.scalar(0)}, {"interleave", f.boolean(false)}});
  };
  f.output(w.reshape(w.linear(w.norm(x), w.fp16Weight({kHidden, kModel}, 0.04f)), {t, kHidden}), "emb");
  f.output(stack(convOut), "conv_out");
  f.output(stack(keysOut), "k_out");
  f.output(stack(valuesOut), "v_out");
}

long writeEncoder(const std::filesystem::path& directory) {
  ModelBuilder b;
  long parameters = 0;
  for (int t : {12, 96, 375}) {
    parameters = 0;
    addEncoderFunction(b, t, parameters);
  }
  b.write((directory / "AudioEncoder-fp16.mlmodelc").string());
  return parameters;
}

// --- Measurements ---

std::shared_ptr<platform::MLModel> load(const std::filesystem::path& path, const std::string& function, int threads) {
  platform::MLModelConfiguration configuration;
  if (!function.empty()) configuration.functionName = function;
  configuration.maximumThreads = threads;
  return platform::MLModel::load(path, configuration);
}

sonarelle::LFM3AudioPackConfig packConfig() {
  sonarelle::LFM3AudioPackConfig config;
  config.hiddenSize = kHidden;
  config.vocabSize = kVocab;
  config.headDim = kHeadDim;
  config.cacheLen = kCache;
  config.fifoLen = kFifo;
  config.slidingWindow = 512;
  config.rope = {{"full", {1000000.0, 32}}, {"sliding", {10000.0, 32}}};
  config.embedding = {"embed_tokens.f16.bin", {kVocab, kHidden}};
  std::vector<sonarelle::LFM3AudioPackConfig::Function> functions;
  for (const StageSpec& spec : kStageFunctions) functions.push_back({spec.name, spec.q, spec.span, spec.q == 1 ? "decode" : "prefill", std::nullopt});
  config.stages = {{"stage0.mlpackage", functions}, {"stage1.mlpackage", functions}};
  config.prefill = {{16, 64}, true};
  config.topk = sonarelle::LFM3AudioPackConfig::TopK{kTopK, kChunks, kVocab / kChunks};
  config.head = {"head.mlpackage"};
  return config;
}

struct Backbone {
  std::shared_ptr<std::vector<std::shared_ptr<TimedModel>>> stages =
      std::make_shared<std::vector<std::shared_ptr<TimedModel>>>();
  std::shared_ptr<TimedModel> head;
  std::unique_ptr<sonarelle::LFM3AudioCoreMLBackbone> backbone;

  long long stageNanoseconds() const {
    long long sum = 0;
    for (const auto& stage : *stages) sum += stage->own();
    return sum;
  }
};

// The backbone with every function a source; q 13 and 16 deferred, as the loader marks them.
Backbone makeBackbone(const std::filesystem::path& directory, const sonarelle::LFM3AudioEmbeddingTable& table, int threads) {
  Backbone b;
  std::map<std::string, sonarelle::LFM3AudioStageModel> sources;
  for (int stage = 0; stage < 2; ++stage) {
    const auto path = directory / join("stage", std::to_string(stage) + ".mlmodelc");
    for (const StageSpec& spec : kStageFunctions) {
      const std::string key = join(std::to_string(stage), ":" + spec.name);
      auto timedLoad = [loaded = b.stages, path, spec, threads] {
        auto model = std::make_shared<TimedModel>(load(path, spec.name, threads));
        loaded->push_back(model);
        return std::shared_ptr<platform::MLModel>(model);
      };
      // Only the functions a measurement calls are loaded; the others wait as the loader's
      // deferred functions do.
      sources.emplace(key, sonarelle::LFM3AudioStageModel::deferred(timedLoad));
    }
  }
  b.head = std::make_shared<TimedModel>(load(directory / "head.mlmodelc", "", threads));
  b.backbone = std::make_unique<sonarelle::LFM3AudioCoreMLBackbone>(packConfig(), table, std::move(sources), b.head);
  return b;
}

void printShare(const char* what, double wall, double inside) {
  std::printf("  %-34s %9.2f ms   predictions %9.2f ms   own work %7.3f ms (%.2f %%)\n", what, wall * 1e3, inside * 1e3,
              (wall - inside) * 1e3, 100.0 * (wall - inside) / wall);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: lfm3-audio-models-bench <work directory> [--positions P] [--tokens N] [--threads T] [--layers L]\n");
    return 2;
  }
  const std::filesystem::path directory = argv[1];
  int positions = 4000, tokens = 32, threads = 4;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (flag == "--positions") positions = value;
    if (flag == "--tokens") tokens = value;
    if (flag == "--threads") threads = value;
    if (flag == "--layers") layersPerStage = value;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::filesystem::create_directories(directory);
  auto start = Clock::now();
  // A folder written by an earlier run with the same --layers is used as it stands.
  const auto marker = directory / join("layers-", std::to_string(layersPerStage));
  const bool reuse = std::filesystem::exists(marker);
  const long stageParameters = reuse ? 0 : writeStages(directory);
  const long headParameters = reuse ? 0 : writeHead(directory);
  const long encoderParameters = reuse ? 0 : writeEncoder(directory);
  if (!reuse) std::ofstream(marker).put('\n');
  std::printf("models written in %.1f s: backbone %.1f M parameters per function set, head %.1f M, encoder %.1f M per function\n",
              seconds(Clock::now() - start), stageParameters / 1e6, headParameters / 1e6, encoderParameters / 1e6);

  // Rows above the real vocabulary read zeros: a sparse table of the head's width.
  const auto tableFile = sonarelle::testing::writeSparseEmbeddingTable(directory / "embed_tokens.f16.bin", kVocab, {1, 2, 3});
  const sonarelle::LFM3AudioEmbeddingTable table{kVocab, kHidden,
                                                  platform::Data::contentsOf(tableFile, platform::Data::ReadingOptions::alwaysMapped)};

  // --- Backbone: decoding ---
  {
    Backbone b = makeBackbone(directory, table, threads);
    std::printf("backbone built (decode function and head loaded): VmRSS %.1f MB\n",
                benchmark_support::statusKilobytes("VmRSS:") / 1024.0);
    b.backbone->feed(sonarelle::LFM3AudioRows::tokens({1}), sonarelle::LFM3AudioWant::token({}));  // prefill_16, padded
    std::printf("after the first feed (16-row function loaded): VmRSS %.1f MB\n",
                benchmark_support::statusKilobytes("VmRSS:") / 1024.0);
    std::vector<double> walls, stages, heads;
    std::int32_t token = 1;
    for (int i = 0; i < tokens + 2; ++i) {
      const long long stage0 = b.stageNanoseconds(), head0 = b.head->own();
      const auto t0 = Clock::now();
      token = b.backbone->feed(sonarelle::LFM3AudioRows::tokens({token % 3 + 1}), sonarelle::LFM3AudioWant::token({})).token;
      const double wall = seconds(Clock::now() - t0);
      if (i < 2) continue;  // the first calls of a function pack its weights
      walls.push_back(wall);
      stages.push_back((b.stageNanoseconds() - stage0) / 1e9);
      heads.push_back((b.head->own() - head0) / 1e9);
    }
    const auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    double wall = 0, stage = 0, head = 0;
    for (std::size_t i = 0; i < walls.size(); ++i) wall += walls[i], stage += stages[i], head += heads[i];
    std::printf("\nbackbone, one decoded token (%d tokens from slot 17, span 512 function, %d threads):\n", tokens, threads);
    std::printf("  median %.2f ms per token: stage calls %.2f ms, head call %.2f ms, own work %.3f ms (%.2f %% of the token)\n",
                median(walls) * 1e3, median(stages) * 1e3, median(heads) * 1e3, (wall - stage - head) / walls.size() * 1e3,
                100.0 * (wall - stage - head) / wall);
  }

  // --- Backbone: a 400-row prefill ---
  {
    Backbone b = makeBackbone(directory, table, threads);
    std::vector<std::int32_t> prompt(400);
    for (int i = 0; i < 400; ++i) prompt[static_cast<std::size_t>(i)] = i % 3 + 1;
    b.backbone->feed(sonarelle::LFM3AudioRows::tokens(prompt), sonarelle::LFM3AudioWant::token({}));  // loads and packs
    b.backbone->reset();
    const long long inside0 = b.stageNanoseconds() + b.head->own();
    const auto t0 = Clock::now();
    b.backbone->feed(sonarelle::LFM3AudioRows::tokens(prompt), sonarelle::LFM3AudioWant::token({}));
    const double wall = seconds(Clock::now() - t0);
    const double inside = (b.stageNanoseconds() + b.head->own() - inside0) / 1e9;
    std::printf("\nbackbone, 400-row prefill (16 padded + 6 × 64 rows, then the head): %.0f rows per second\n", 400 / wall);
    printShare("feed", wall, inside);
  }

  // --- Encoder ---
  {
    std::map<int, std::shared_ptr<platform::MLModel>> functions;
    std::vector<std::shared_ptr<TimedModel>> timed;
    for (int t : {12, 96, 375}) {
      timed.push_back(std::make_shared<TimedModel>(load(directory / "AudioEncoder-fp16.mlmodelc", join("n", std::to_string(t)), threads)));
      functions[t] = timed.back();
    }
    sonarelle::LFM3AudioCoreMLEncoder encoder(functions);
    sonarelle::LFM3AudioMelBuffer mel;
    mel.frames = 3000;  // 30 s
    mel.data.resize(128u * 3000);
    std::mt19937 engine(3);
    std::normal_distribution<float> noise(-1.0f, 0.5f);
    for (float& value : mel.data) value = noise(engine);
    const auto inside = [&] {
      long long sum = 0;
      for (const auto& model : timed) sum += model->own();
      return sum / 1e9;
    };
    encoder.encode(mel);  // packs the weights
    double inside0 = inside();
    auto t0 = Clock::now();
    const auto rows = encoder.encode(mel);
    double wall = seconds(Clock::now() - t0);
    std::printf("\nencoder, 30 s of mel frames (%zu rows):\n", rows.size() / 2048);
    printShare("offline through n375", wall, inside() - inside0);

    for (int pass = 0; pass < 2; ++pass) {
      encoder.resetState();
      sonarelle::LFM3AudioEncoderPlanner planner(12, 31, 32);
      std::vector<std::uint16_t> live;
      inside0 = inside();
      t0 = Clock::now();
      for (int start = 0; start < mel.frames; start += 10) {  // 100 ms pieces
        const auto piece = mel.columns(start, std::min(mel.frames, start + 10));
        encoder.run(planner.push(piece, start + 10 >= mel.frames), 12, live);
      }
      wall = seconds(Clock::now() - t0);
      if (pass == 1) printShare("live through n12, 100 ms pieces", wall, inside() - inside0);
    }
  }

  // --- Backbone: memory over many positions ---
  {
    Backbone b = makeBackbone(directory, table, threads);
    std::int32_t token = 1;
    // The 4,096-span decode function loads at slot 512; from then on memory should stay flat.
    std::printf("\nresident memory while decoding to %d positions:\n", positions);
    const auto decodeStart = Clock::now();
    for (int slot = b.backbone->slot(), next = 250; slot < positions; slot = b.backbone->slot()) {
      token = b.backbone->feed(sonarelle::LFM3AudioRows::tokens({token % 3 + 1}), sonarelle::LFM3AudioWant::token({})).token;
      if (slot + 1 >= next || slot + 1 == positions) {
        std::printf("  slot %5d: VmRSS %7.1f MB  (%.1f s)\n", slot + 1, benchmark_support::statusKilobytes("VmRSS:") / 1024.0,
                    seconds(Clock::now() - decodeStart));
        next += 250;
      }
    }
  }

  std::printf("\npeak resident memory %.1f MB\n", benchmark_support::statusKilobytes("VmHWM:") / 1024.0);
  return 0;
}
