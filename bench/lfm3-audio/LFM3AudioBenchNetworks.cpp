/*
 * Builds synthetic networks for the LFM3-Audio benchmark, with random weights in real tensor
 * shapes, and the pack configuration that describes them. The writers each fill a ModelBuilder
 * through the shared Weights helper, which draws numbers in call order, then write it to disk.
 * Stage functions keep keys and values in states between calls, while the encoder takes its caches
 * as inputs and returns the updated ones. A stop rule links stage and head: the stage shifts its
 * hidden output along a fixed direction, and the head's stop row points the same way.
 * stageFunctions() feeds both the stage writer and the configuration, so their shapes agree.
 */
#include "LFM3AudioBenchNetworks.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <random>
#include <utility>

#include "BenchmarkNetworks.h"
#include "ModelRuntime/Builder/ModelBuilder.h"

namespace lfm3_bench {

namespace {

using namespace platform::mil;
using benchmark_support::join;

constexpr int kHeads = kHidden / kHeadDim;  // 32 query heads
constexpr int kKvHeads = 8;
// Query heads that share one key/value head: 32 / 8 = 4.
constexpr int kGroup = kHeads / kKvHeads;
constexpr int kFeedForward = 8192;

// The stop rule's fixed ±1 direction, times `scale`.
std::vector<float> direction(float scale) {
  // Seeded afresh on each call, so the push built into a stage and the stop row built into the
  // head get identical signs although they go into separate models.
  std::mt19937 engine(5);
  std::vector<float> values(kHidden);
  for (float& value : values) value = (engine() & 1) ? scale : -scale;
  return values;
}

// Adds weights and small operations to one function. It holds references only, so the builder,
// engine and counter must outlive it. Each weight advances the engine, so adding or reordering one
// changes all those drawn after it.
struct Weights {
  ModelFunctionBuilder& f;
  std::mt19937& engine;
  long& parameters;

  // An fp16 weight stored as int8 with one fp16 scale per output row.
  BuilderValue int8Weight(int out, int in, const std::function<void(Tensor&)>& edit = nullptr) {
    Tensor data = Tensor::zeros(DataType::int32, {out, in});
    std::uniform_int_distribution<int> u(-127, 127);
    for (int64_t i = 0; i < data.count(); ++i) data.i32()[i] = u(engine);
    // The edit runs after the random fill, so overwriting rows does not shift the numbers drawn
    // for later weights.
    if (edit) edit(data);
    Tensor scale = Tensor::zeros(DataType::fp16, {out, 1});
    // Keeps entries within ±1/sqrt(in), about ±0.022 for 2048 inputs, so outputs do not grow with
    // the row length.
    for (int64_t i = 0; i < out; ++i) scale.f32()[i] = 1.0f / (127.0f * std::sqrt(static_cast<float>(in)));
    // The per-row scales are not counted, here or in the returned totals.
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
  // Normalises without a learned gain or offset, so it draws nothing from the engine and adds no
  // parameters.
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
  // Builds (-second, first), so the sum below turns elements i and i + 32 as a pair: (a, b)
  // becomes (a cos - b sin, b cos + a sin).
  auto turned = f.op("concat", {{"values", std::vector<BuilderValue>{f.op("mul", {{"x", second}, {"y", f.scalar(-1.0f, DataType::fp16)}}), first}},
                                {"axis", f.scalar(3)}, {"interleave", f.boolean(false)}});
  return f.op("add", {{"x", f.op("mul", {{"x", x}, {"y", cosines}})}, {"y", f.op("mul", {{"x", turned}, {"y", sines}})}});
}

// Adds one stage function that takes q rows and attends to the first `span` cache slots. Each
// layer is attention then feed-forward, both normalised first and added back to x. The states have
// the same names and full kCache length whatever the span.
void addStageFunction(ModelBuilder& b, const std::string& name, int q, int span, unsigned seed, int layers,
                      const std::optional<StopRule>& stop, long& parameters) {
  auto& f = b.function(name);
  std::mt19937 engine(seed);  // every function of a stage has the same weights
  // Weight shapes and their order must not depend on q or span; a weight made for only some
  // functions would shift every later draw and break the equality between them.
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
  // One cache slot per row: write_pos 100 with 13 rows gives slots 100 to 112.
  auto slots = f.op("add", {{"x", writePos}, {"y", f.ints(rows)}});
  // Repeats the whole q-row block once per query head in a group, matching the row order of
  // `grouped` below: all rows of one head, then all of the next.
  auto mask = f.op("tile", {{"x", maskG}, {"reps", f.ints({1, 1, kGroup, 1})}});
  // The end of the last multi-row call, which the stop rule counts from.
  std::optional<BuilderValue> promptEnd;
  // Positions are kept in fp32 because fp16 holds every integer exactly only up to 2048.
  if (stop) promptEnd = f.state("prompt_end", DataType::fp32, {1});
  for (int layer = 0; layer < layers; ++layer) {
    auto keys = f.state(join("k", std::to_string(layer)), DataType::fp16, {1, kKvHeads, kCache, kHeadDim});
    auto values = f.state(join("v", std::to_string(layer)), DataType::fp16, {1, kKvHeads, kCache, kHeadDim});
    auto h = w.norm(x);
    // Queries and keys are rotated by position; the values below are not.
    auto qh = rotate(w, w.transpose(w.reshape(w.linear(h, w.int8Weight(kHidden, kHidden)), {1, q, kHeads, kHeadDim}), {0, 2, 1, 3}),
                     cosG, sinG, kHeads, q);
    auto kh = rotate(w, w.transpose(w.reshape(w.linear(h, w.int8Weight(kKvHeads * kHeadDim, kHidden)), {1, q, kKvHeads, kHeadDim}), {0, 2, 1, 3}),
                     cosG, sinG, kKvHeads, q);
    auto vh = w.transpose(w.reshape(w.linear(h, w.int8Weight(kKvHeads * kHeadDim, kHidden)), {1, q, kKvHeads, kHeadDim}), {0, 2, 1, 3});
    BuilderValue caches[2];
    int c = 0;
    // Keys come first, since caches[0] and caches[1] are passed as key and value below. Attention
    // uses the scattered tensor itself, so a call's own rows are already in it.
    for (auto [state, update] : {std::pair{keys, kh}, std::pair{values, vh}}) {
      auto next = f.op("scatter", {{"data", f.op("read_state", {{"input", state}})}, {"indices", slots}, {"updates", update},
                                   {"axis", f.scalar(2)}, {"mode", f.text("update")}});
      f.operation("write_state", {{"input", state}, {"data", next}});
      // A shorter span reads fewer slots but still stores into the full cache. With span 512, a
      // row written at slot 512 or beyond is kept but not attended to in that call.
      caches[c++] = span < kCache ? w.slice(next, {0, 0, 0, 0}, {1, kKvHeads, span, kHeadDim}) : next;
    }
    // Folds four query heads into the row axis so they share a key/value head without copying the
    // cache: for q = 13, [1, 32, 13, 64] becomes [1, 8, 52, 64].
    auto grouped = w.reshape(qh, {1, kKvHeads, kGroup * q, kHeadDim});
    auto attended = f.op("scaled_dot_product_attention", {{"query", grouped}, {"key", caches[0]}, {"value", caches[1]}, {"attn_mask", mask}});
    // The 32 heads are unfolded before the transpose; flattening the grouped form directly would
    // mix heads with rows.
    auto merged = w.reshape(w.transpose(w.reshape(attended, {1, kHeads, q, kHeadDim}), {0, 2, 1, 3}), {1, q, kHidden});
    x = f.op("add", {{"x", x}, {"y", w.linear(merged, w.int8Weight(kHidden, kHidden))}});
    auto up = f.op("gelu", {{"x", w.linear(w.norm(x), w.int8Weight(kFeedForward, kHidden))}, {"mode", f.text("TANH_APPROXIMATION")}});
    x = f.op("add", {{"x", x}, {"y", w.linear(up, w.int8Weight(kHidden, kFeedForward))}});
  }
  if (stop) {
    auto push = f.floats(DataType::fp16, {1, 1, kHidden}, direction(stop->scale));
    if (q == 1) {
      // With a prompt end of 100 and `after` 5 the threshold is 104: single-row calls at 100 to
      // 103 stay below it, and the fifth, at 104, reaches it.
      auto threshold = f.op("add", {{"x", f.op("read_state", {{"input", *promptEnd}})}, {"y", f.scalar(static_cast<float>(stop->after - 1))}});
      auto reached = f.op("greater_equal", {{"x", f.op("cast", {{"x", writePos}, {"dtype", f.text("fp32")}})}, {"y", threshold}});
      auto gate = f.op("cast", {{"x", reached}, {"dtype", f.text("fp16")}});
      // Maps the gate 0 or 1 to -1 or +1, so the push works against the stop row until the
      // threshold and for it from then on.
      auto sign = f.op("sub", {{"x", f.op("mul", {{"x", gate}, {"y", f.scalar(2.0f, DataType::fp16)}})}, {"y", f.scalar(1.0f, DataType::fp16)}});
      x = f.op("add", {{"x", x}, {"y", f.op("mul", {{"x", push}, {"y", sign}})}});
    } else {
      // Each multi-row call overwrites the prompt end, so the last one counts: write_pos 64 with
      // 16 rows stores 80. Its output always gets the negative push.
      auto end = f.op("cast", {{"x", f.op("add", {{"x", writePos}, {"y", f.scalar(q)}})}, {"dtype", f.text("fp32")}});
      f.operation("write_state", {{"input", *promptEnd}, {"data", end}});
      x = f.op("sub", {{"x", x}, {"y", push}});
    }
  }
  f.output(x, "h");
}

void writeHeadTo(const std::filesystem::path& model, std::optional<std::int32_t> stopId, long& parameters) {
  ModelBuilder b;
  auto& f = b.function();
  std::mt19937 engine(7);
  Weights w{f, engine, parameters};
  auto h = f.input("h", DataType::fp16, {1, 1, kHidden});
  auto rp = f.input("rp", DataType::fp16, {1, 1, kVocab});
  // The stop row holds full-size entries with the push's signs. After scaling each is
  // ±1/sqrt(2048), so a push of scale s moves that logit by s * sqrt(2048), about 45 s, up or
  // down.
  auto weight = stopId ? w.int8Weight(kVocab, kHidden, [&](Tensor& data) {
    const std::vector<float> signs = direction(1.0f);
    for (int i = 0; i < kHidden; ++i) data.i32()[static_cast<std::int64_t>(*stopId) * kHidden + i] = signs[static_cast<std::size_t>(i)] > 0 ? 127 : -127;
    // These rows give a logit of zero before `rp` is added. They are cleared last, so a stopId
    // equal to one of them would lose its row.
    for (std::int64_t other : {124895, 124899, 124900}) {
      for (int i = 0; i < kHidden; ++i) data.i32()[other * kHidden + i] = 0;
    }
  }) : w.int8Weight(kVocab, kHidden);
  auto logits = f.op("add", {{"x", w.linear(h, weight)}, {"y", rp}});
  // The reshape needs kVocab to be divisible by kChunks. Top-k runs inside each chunk, so topk_i
  // counts from the chunk's start: the token id is chunk * (kVocab / kChunks) + index.
  auto chunked = w.reshape(logits, {1, kChunks, kVocab / kChunks});
  auto top = f.operation("topk", {{"x", chunked}, {"k", f.scalar(kTopK)}, {"axis", f.scalar(-1)}});
  f.output(top[0], "topk_v");
  f.output(top[1], "topk_i");
  b.write(model.string());
}

// --- Encoder ---

void addEncoderFunction(ModelBuilder& b, int t, long& parameters) {
  auto& f = b.function(join("n", std::to_string(t)));
  std::mt19937 engine(11);
  Weights w{f, engine, parameters};
  constexpr int kModel = 512, kLayers = 6, kCacheFrames = 31, kKernel = 5;
  // Three convolutions of stride 2 reduce 8t + 8 frames to 4t + 4, 2t + 2 and t + 1. For t = 12
  // that is 104, 52, 26, 13.
  auto mel = f.input("mel", DataType::fp16, {1, 128, 8 * t + 8});
  auto m1 = f.input("m1", DataType::fp16, {4 * t + 4});
  auto m2 = f.input("m2", DataType::fp16, {2 * t + 2});
  auto mask = w.reshape(f.input("mask", DataType::fp16, {t, kCacheFrames + t}), {1, 1, t, kCacheFrames + t});
  auto conv = f.input("conv", DataType::fp16, {kLayers, kModel, kKernel - 1});
  auto keys = f.input("k", DataType::fp16, {kLayers, kCacheFrames, kModel});
  auto values = f.input("v", DataType::fp16, {kLayers, kCacheFrames, kModel});
  auto subsample = [&](BuilderValue x, int cin, int cout) {
    // The range shrinks with the 3 * cin inputs of each output, about ±0.051 for 128 channels.
    return f.op("relu", {{"x", f.op("conv", {{"x", x}, {"weight", w.fp16Weight({cout, cin, 3}, 1.0f / std::sqrt(3.0f * cin))},
                                             {"strides", f.ints({2})}, {"pad_type", f.text("custom")}, {"pad", f.ints({1, 1})}})}});
  };
  auto x = f.op("mul", {{"x", subsample(mel, 128, 256)}, {"y", w.reshape(m1, {1, 1, 4 * t + 4})}});
  x = f.op("mul", {{"x", subsample(x, 256, 256)}, {"y", w.reshape(m2, {1, 1, 2 * t + 2})}});
  x = subsample(x, 256, kModel);                                     // [1, 512, t + 1]
  // Drops the first frame, the only one the zero padding at the start reaches, leaving t.
  x = w.transpose(w.slice(x, {0, 0, 1}, {1, kModel, t + 1}), {0, 2, 1});  // [1, t, 512]
  std::vector<BuilderValue> convOut, keysOut, valuesOut;
  for (int layer = 0; layer < kLayers; ++layer) {
    auto ff = w.linear(f.op("silu", {{"x", w.linear(w.norm(x), w.fp16Weight({2048, kModel}, 0.04f))}}), w.fp16Weight({kModel, 2048}, 0.02f));
    x = f.op("add", {{"x", x}, {"y", f.op("mul", {{"x", ff}, {"y", f.scalar(0.5f, DataType::fp16)}})}});
    auto h = w.norm(x);
    auto layerCache = [&](BuilderValue cache) {
      return w.slice(cache, {layer, 0, 0}, {layer + 1, kCacheFrames, kModel});
    };
    // Cached frames come before the call's own, giving 31 + t keys to match the mask's width.
    auto k = f.op("concat", {{"values", std::vector<BuilderValue>{layerCache(keys), w.linear(h, w.fp16Weight({kModel, kModel}, 0.04f))}},
                             {"axis", f.scalar(1)}, {"interleave", f.boolean(false)}});
    auto v = f.op("concat", {{"values", std::vector<BuilderValue>{layerCache(values), w.linear(h, w.fp16Weight({kModel, kModel}, 0.04f))}},
                             {"axis", f.scalar(1)}, {"interleave", f.boolean(false)}});
    // Keeps the newest 31 frames for the next call. For t = 12, frames 12 to 42 of 43 remain, 19
    // of them from the old cache.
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
    // The last four frames become the next call's left context.
    convOut.push_back(w.slice(joined, {0, 0, t}, {1, kModel, t + kKernel - 1}));
    // Four cached frames plus t, under a kernel of 5 without padding, give exactly t outputs, each
    // seeing only its own frame and the four before it.
    auto depthwise = f.op("conv", {{"x", joined}, {"weight", w.fp16Weight({kModel, 1, kKernel}, 0.3f)}, {"groups", f.scalar(kModel)},
                                   {"strides", f.ints({1})}, {"pad_type", f.text("valid")}});
    x = f.op("add", {{"x", x}, {"y", w.transpose(f.op("silu", {{"x", depthwise}}), {0, 2, 1})}});
  }
  // Joins the layers along axis 0, giving outputs the same shapes as the cache inputs so they can
  // be passed to the next call.
  auto stack = [&](const std::vector<BuilderValue>& parts) {
    return f.op("concat", {{"values", parts}, {"axis", f.scalar(0)}, {"interleave", f.boolean(false)}});
  };
  f.output(w.reshape(w.linear(w.norm(x), w.fp16Weight({kHidden, kModel}, 0.04f)), {t, kHidden}), "emb");
  f.output(stack(convOut), "conv_out");
  f.output(stack(keysOut), "k_out");
  f.output(stack(valuesOut), "v_out");
}


}  // namespace

const std::vector<StageShape>& stageFunctions() {
  static const std::vector<StageShape> specs = {
      {"decode_512", 1, 512}, {"decode", 1, kCache}, {"prefill_13", 13, kCache}, {"prefill_16", 16, kCache}, {"prefill_64", 64, kCache}};
  return specs;
}

// Writes every function of one stage into one model. The seed depends on the stage, so different
// stages get different weights.
long writeStage(const std::filesystem::path& model, int stage, int layers, const std::optional<StopRule>& stop) {
  ModelBuilder b;
  long perFunction = 0;
  for (const StageShape& stageFunction : stageFunctions()) {
    // Reset for each function, so the result counts one set of weights rather than one per
    // function.
    perFunction = 0;
    // Every function of a stage has the same weights.
    addStageFunction(b, stageFunction.name, stageFunction.q, stageFunction.span, 100 + static_cast<unsigned>(stage), layers, stop, perFunction);
  }
  b.write(model.string());
  return perFunction;
}

// Returns kVocab * kHidden, the size of the head's single weight.
long writeHead(const std::filesystem::path& model, std::optional<std::int32_t> stopId) {
  long parameters = 0;
  writeHeadTo(model, stopId, parameters);
  return parameters;
}

long writeEncoder(const std::filesystem::path& model) {
  ModelBuilder b;
  long parameters = 0;
  // Each size restarts from the same seed, and the weight shapes do not depend on t, so all three
  // functions have equal weights and the last count stands for each.
  for (int t : {12, 96, 375}) {
    parameters = 0;
    addEncoderFunction(b, t, parameters);
  }
  b.write(model.string());
  return parameters;
}

// Describes the written models. An empty `listed` includes every stage function; otherwise only
// the named ones, in table order, and unknown names are ignored. Both stages get the same list.
sonarelle::LFM3AudioPackConfig packConfig(const std::string& stage0, const std::string& stage1, const std::string& head,
                                          std::vector<int> buckets, const std::vector<std::string>& listed) {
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
  for (const StageShape& stageFunction : stageFunctions()) {
    if (!listed.empty() && std::find(listed.begin(), listed.end(), stageFunction.name) == listed.end()) continue;
    functions.push_back({stageFunction.name, stageFunction.q, stageFunction.span, stageFunction.q == 1 ? "decode" : "prefill", std::nullopt});
  }
  config.stages = {{stage0, functions}, {stage1, functions}};
  config.prefill = {std::move(buckets), true};
  // Must match the head's own chunking, or indices within a chunk would map to the wrong tokens.
  config.topk = sonarelle::LFM3AudioPackConfig::TopK{kTopK, kChunks, kVocab / kChunks};
  config.head = {head};
  return config;
}

}  // namespace lfm3_bench
