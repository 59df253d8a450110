// scaled_dot_product_attention: softmax(Q·Kᵀ/√E + mask)·V per batch item, with a bool mask
// (false blocks a position) or an additive float mask broadcast to [batch…, L, S]. Each item's
// queries go in tiles of rows, so only a tile's scores exist at once and the pool shares the
// tiles; the two products of a tile run as oneDNN matrix products (their primitives made once
// per shape, the scale folded into the first), else through Gemm. Operands and output may be
// held [batch, L, heads, E], when the graph optimizer fused the head transposes around the
// operation: the products then read and write the heads in place, by row stride.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "../KernelCache.h"
#include "../OpRegistry.h"
#include "Gemm.h"
#include "KernelSupport.h"
#include "OneDnn.h"
#include "VectorMath.h"

namespace platform::mil {

namespace {

// An operand's or the output's shape as attention sees it, [batch…, L, E]: a rank-4 value held
// [batch, L, heads, E] (the graph optimizer left its head transpose to this kernel) reads as
// [batch, heads, L, E].
Shape headsOuter(const OpContext& c, Shape shape, const char* headsInner) {
  if (!c.boolArg(headsInner, false)) return shape;
  if (shape.size() != 4) c.fail("heads held inner need rank 4");
  std::swap(shape[1], shape[2]);
  return shape;
}

void inferAttention(OpContext& c) {
  requireFloat(c, "query");
  requireSameType(c, "query", "key");
  requireSameType(c, "query", "value");
  const Shape q = headsOuter(c, c.shape("query"), fused::queryHeadsInner);
  const Shape k = headsOuter(c, c.shape("key"), fused::keyHeadsInner);
  const Shape v = headsOuter(c, c.shape("value"), fused::valueHeadsInner);
  if (q.size() < 3 || k.size() != q.size() || v.size() != q.size()) c.fail("query, key and value need one rank >= 3");
  if (q.back() >= 0 && k.back() >= 0 && q.back() != k.back()) c.fail("query and key differ in their last dimension");
  Shape out = broadcastShapes(Shape(q.begin(), q.end() - 2), Shape(k.begin(), k.end() - 2));
  out.push_back(q[q.size() - 2]);
  out.push_back(v.back());
  c.addOutput(c.dataType("query"), headsOuter(c, out, fused::outputHeadsInner));
}

// Rows of queries per piece of work: the scores of a tile stay in the cache between the two
// products, an item's tiles give the pool work when there are few items, and the products of
// larger tiles spend less of their time packing the keys and values.
constexpr int64_t kTileRows = 256;

// The row strides of an item's queries and keys: E when dense in the [batch…, L, E] form, heads ×
// E when the heads are held inner. oneDNN's faster kernels want dense operands, and its other
// matrix product allocates packing buffers of its own on every call, which fault fresh pages in
// on the pool's threads: so the first product takes a dense tile of queries and the keys
// transposed, [E, S], and the second dense values and a dense tile of weighted sums. Strided
// operands are copied in and out, the output in the pass that normalises the rows.
struct RowStrides {
  int64_t query, key;
};

// The two products of a tile of t query rows: scores [t, S] = scale · Q [t, E] · Kᵀ and
// out [t, EV] = P · V, for the (at most two) tile sizes of one query length.
struct PreparedAttention : KernelCache::Entry {
  struct Products {
    dnnl::matmul scores, weighted;
  };
  std::vector<int64_t> starts;  // first row of each tile, then L
  std::map<int64_t, Products> bySize;
  size_t scratchpadBytes = 0;
};

std::vector<int64_t> tileStarts(int64_t L) {
  const int64_t tiles = (L + kTileRows - 1) / kTileRows;
  std::vector<int64_t> starts;
  for (int64_t i = 0; i <= tiles; ++i) starts.push_back(L * i / tiles);
  return starts;
}

std::shared_ptr<PreparedAttention> prepareAttention(int64_t L, int64_t S, int64_t E, int64_t EV, float scale) {
  auto prepared = std::make_shared<PreparedAttention>();
  prepared->starts = tileStarts(L);
  for (size_t i = 0; i + 1 < prepared->starts.size(); ++i) {
    const int64_t t = prepared->starts[i + 1] - prepared->starts[i];
    if (prepared->bySize.count(t)) continue;
    // Attributes are handles: a copy would share the scale.
    dnnl::primitive_attr attr, scaled;
    attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
    scaled.set_scratchpad_mode(dnnl::scratchpad_mode::user);
    scaled.set_output_scales(0, {scale});
    const dnnl::matmul::primitive_desc scores(
        dnnl::matmul::desc(describe({t, E}, {E, 1}), describe({E, S}, {S, 1}), describe({t, S}, {S, 1})), scaled,
        cpuEngine());
    const dnnl::matmul::primitive_desc weighted(
        dnnl::matmul::desc(describe({t, S}, {S, 1}), describe({S, EV}, {EV, 1}), describe({t, EV}, {EV, 1})), attr, cpuEngine());
    prepared->bySize.emplace(t, PreparedAttention::Products{dnnl::matmul(scores), dnnl::matmul(weighted)});
    prepared->scratchpadBytes = std::max({prepared->scratchpadBytes, scores.scratchpad_desc().get_size(),
                                          weighted.scratchpad_desc().get_size()});
  }
  return prepared;
}

void runProduct(const dnnl::matmul& product, const Shape& a, const float* aData, const Shape& aStrides,
                const Shape& b, const float* bData, const Shape& bStrides, const Shape& out, const Shape& outStrides,
                float* outData, float* scratchpad, size_t scratchpadBytes) {
  executePrimitive(product,
                   {{DNNL_ARG_SRC, wrap(describe(a, aStrides), aData)},
                    {DNNL_ARG_WEIGHTS, wrap(describe(b, bStrides), bData)},
                    {DNNL_ARG_DST, wrap(describe(out, outStrides), outData)},
                    {DNNL_ARG_SCRATCHPAD, scratchpadOver(scratchpadBytes, scratchpad)}});
}

// keys [S, E] with row stride `rows` into dense [E, S], 16 keys at a time so that reads and
// writes both stay within a few cache lines.
void transposeKeys(const float* keys, int64_t rows, int64_t S, int64_t E, float* out) {
  for (int64_t s0 = 0; s0 < S; s0 += 16) {
    const int64_t s1 = std::min(S, s0 + 16);
    for (int64_t e = 0; e < E; ++e) {
      float* to = out + e * S;
      for (int64_t s = s0; s < s1; ++s) to[s] = keys[s * rows + e];
    }
  }
}

// Floats rounded up to whole cache lines, so that the parts of a scratch slot stay aligned.
int64_t wholeLines(int64_t floats) { return (floats + 15) / 16 * 16; }

// Adds one row of the mask to a row of scores: a bool mask blocks the positions it holds false
// at, a float one is added.
void applyMask(const Tensor& mask, int64_t at, int64_t stride, float* row, int64_t S) {
  if (mask.storage() == StorageKind::u8) {
    const uint8_t* m = mask.u8() + at;
    if (stride == 1) {
      for (int64_t s = 0; s < S; ++s) row[s] = m[s] ? row[s] : -INFINITY;
    } else {
      for (int64_t s = 0; s < S; ++s) row[s] = m[s * stride] ? row[s] : -INFINITY;
    }
    return;
  }
  const float* m = mask.f32() + at;
  if (stride == 1) {
    for (int64_t s = 0; s < S; ++s) row[s] += m[s];
  } else {
    for (int64_t s = 0; s < S; ++s) row[s] += m[s * stride];
  }
}

// Turns a row of scores into softmax numerators; returns what normalises them (0 when every
// position is masked: the row then attends to nothing).
float softmaxNumerators(float* row, int64_t S) {
  const float m = vectorMax(row, static_cast<size_t>(S));
  if (m == -INFINITY) {
    std::fill(row, row + S, 0.0f);
    return 0.0f;
  }
  const float sum = vectorShiftedExpSum(row, row, static_cast<size_t>(S), m);
  return sum > 0 ? 1.0f / sum : 0.0f;
}

// Element strides of dense `t` in attention's [batch…, L, E] form (axes 1 and 2 swapped back
// when its heads are held inner), with 0 on the batch dimensions it broadcasts along `batch`.
Shape attentionStrides(const OpContext& c, const Tensor& t, const char* headsInner, const Shape& batch) {
  Shape strides = t.strides();
  Shape shape = t.shape();
  if (c.boolArg(headsInner, false)) {
    std::swap(strides[1], strides[2]);
    std::swap(shape[1], shape[2]);
  }
  for (size_t d = 0; d < batch.size(); ++d) {
    if (shape[d] == 1 && batch[d] != 1) strides[d] = 0;
  }
  return strides;
}

void runAttention(OpContext& c) {
  const Tensor q = c.in("query").contiguous();
  const Tensor k = c.in("key").contiguous();
  const Tensor v = c.in("value").contiguous();
  const Shape outShape = headsOuter(c, c.outputTypes()[0].shape, fused::outputHeadsInner);
  const size_t rank = outShape.size();
  const int64_t L = outShape[rank - 2], EV = outShape.back();
  const int64_t E = q.shape().back(), S = headsOuter(c, k.shape(), fused::keyHeadsInner)[rank - 2];
  const Shape batch(outShape.begin(), outShape.end() - 2);
  const int64_t items = elementCount(batch);
  if (items == 0 || L == 0 || EV == 0) return;
  Tensor& out = c.out(0);
  const Shape sq = attentionStrides(c, q, fused::queryHeadsInner, batch);
  const Shape sk = attentionStrides(c, k, fused::keyHeadsInner, batch);
  const Shape sv = attentionStrides(c, v, fused::valueHeadsInner, batch);
  const Shape so = attentionStrides(c, out, fused::outputHeadsInner, batch);
  const RowStrides rows{sq[rank - 2], sk[rank - 2]};
  const int64_t valueRows = sv[rank - 2], outputRows = so[rank - 2];
  Tensor mask;
  Shape maskTarget = batch;
  maskTarget.push_back(L);
  maskTarget.push_back(S);
  Shape sm;
  if (c.has("attn_mask")) {
    mask = c.in("attn_mask").contiguous();
    broadcastShapes(mask.shape(), maskTarget);
    sm = broadcastStrides(mask.shape(), maskTarget);
  }
  const float scale = 1.0f / std::sqrt(static_cast<float>(E));
  std::shared_ptr<const PreparedAttention> prepared;
  if (c.cache() && S > 0 && E > 0) {
    try {
      prepared = c.cache()->get<PreparedAttention>(
          std::to_string(L) + " " + std::to_string(S) + " " + std::to_string(E) + " " + std::to_string(EV),
          [&] { return prepareAttention(L, S, E, EV, scale); });
    } catch (const dnnl::error&) {
      prepared = nullptr;
    }
  }
  const std::vector<int64_t> starts = prepared ? prepared->starts : tileStarts(L);
  const int64_t tiles = static_cast<int64_t>(starts.size()) - 1;
  const int64_t rowStride = mask.empty() ? 0 : sm[batch.size()], colStride = mask.empty() ? 0 : sm[batch.size() + 1];
  // The scratch of the pieces of work running at once (one a thread at most) is allocated here,
  // on the calling thread: pieces allocating their own would do so in an order that changes
  // from prediction to prediction, which the working memory cannot lay out, so they would fault
  // fresh pages in for several predictions. A slot holds a tile's scores, a copy of strided
  // values, a dense tile of weighted sums for a strided output and oneDNN's scratchpad.
  const int64_t tileRows = (L + tiles - 1) / tiles;
  const int64_t scoreFloats = wholeLines(tileRows * std::max<int64_t>(S, 1));
  const int64_t valueFloats = valueRows != EV ? wholeLines(S * EV) : 0;
  const int64_t weightedFloats = outputRows != EV ? wholeLines(tileRows * EV) : 0;
  const int64_t keyFloats = prepared ? wholeLines(E * S) : 0;
  const int64_t queryFloats = prepared && rows.query != E ? wholeLines(tileRows * E) : 0;
  const size_t scratchpadBytes = prepared ? prepared->scratchpadBytes : 0;
  const int64_t slotFloats = scoreFloats + valueFloats + weightedFloats + keyFloats + queryFloats +
                             wholeLines(static_cast<int64_t>(scratchpadBytes + 3) / 4);
  const int64_t slots = std::min<int64_t>(c.pool().threads(), items * tiles);
  ScratchFloats scratch(slots * slotFloats);
  std::vector<int64_t> freeSlots(static_cast<size_t>(slots));
  std::iota(freeSlots.begin(), freeSlots.end(), 0);
  std::mutex slotsMutex;
  useSingleThreadedBlas();
  parallelRange(c.pool(), items * tiles, kTileRows * S * (E + EV), [&](int64_t begin, int64_t end) {
    int64_t slot = -1;
    {
      std::lock_guard<std::mutex> lock(slotsMutex);
      if (!freeSlots.empty()) {
        slot = freeSlots.back();
        freeSlots.pop_back();
      }
    }
    ScratchFloats own;  // only when a piece that failed kept its slot
    if (slot < 0) own.resize(slotFloats);
    float* const scores = slot < 0 ? own.data() : scratch.data() + slot * slotFloats;
    float* const values = scores + scoreFloats;
    float* const weighted = values + valueFloats;
    float* const keys = weighted + weightedFloats;
    float* const queries = keys + keyFloats;
    float* const scratchpad = queries + queryFloats;
    int64_t valuesAt = -1, keysAt = -1;  // the offsets of the values and keys held in the slot
    float inverse[kTileRows + 1];
    for (int64_t task = begin; task < end; ++task) {
      const int64_t item = task / tiles, first = starts[static_cast<size_t>(task % tiles)];
      const int64_t t = starts[static_cast<size_t>(task % tiles) + 1] - first;
      int64_t rest = item, oq = 0, ok = 0, ov = 0, oo = 0, om = 0;
      for (size_t d = batch.size(); d-- > 0;) {
        const int64_t i = rest % batch[d];
        rest /= batch[d];
        oq += i * sq[d];
        ok += i * sk[d];
        ov += i * sv[d];
        oo += i * so[d];
        if (!mask.empty()) om += i * sm[d];
      }
      const float* qt = q.f32() + oq + first * rows.query;
      const float* kt = k.f32() + ok;
      const float* vt = v.f32() + ov;
      float* ot = out.f32() + oo + first * outputRows;
      float* p = scores;
      if (S == 0) {
        for (int64_t l = 0; l < t; ++l) std::fill(ot + l * outputRows, ot + l * outputRows + EV, 0.0f);
        continue;
      }
      if (valueRows != EV) {
        if (valuesAt != ov) {
          for (int64_t r = 0; r < S; ++r) std::memcpy(values + r * EV, vt + r * valueRows, static_cast<size_t>(EV) * 4);
          valuesAt = ov;
        }
        vt = values;
      }
      float* wt = outputRows != EV ? weighted : ot;
      if (prepared) {
        if (keysAt != ok) {
          transposeKeys(kt, rows.key, S, E, keys);
          keysAt = ok;
        }
        if (queryFloats) {
          for (int64_t l = 0; l < t; ++l) std::memcpy(queries + l * E, qt + l * rows.query, static_cast<size_t>(E) * 4);
          qt = queries;
        }
        runProduct(prepared->bySize.at(t).scores, {t, E}, qt, {E, 1}, {E, S}, keys, {S, 1}, {t, S}, {S, 1}, p, scratchpad,
                   scratchpadBytes);
      } else {
        gemmSerial(false, true, t, S, E, scale, qt, rows.query, kt, rows.key, 0.0f, p, S);
      }
      for (int64_t l = 0; l < t; ++l) {
        float* row = p + l * S;
        if (!mask.empty()) applyMask(mask, om + (first + l) * rowStride, colStride, row, S);
        inverse[l] = softmaxNumerators(row, S);
      }
      if (prepared) {
        runProduct(prepared->bySize.at(t).weighted, {t, S}, p, {S, 1}, {S, EV}, vt, {EV, 1}, {t, EV}, {EV, 1}, wt,
                   scratchpad, scratchpadBytes);
      } else {
        gemmSerial(false, false, t, EV, S, 1.0f, p, S, vt, EV, 0.0f, wt, EV);
      }
      // Normalising the weighted sums rather than the scores touches EV values a row, not S.
      for (int64_t l = 0; l < t; ++l) {
        const float* from = wt + l * EV;
        float* row = ot + l * outputRows;
        for (int64_t e = 0; e < EV; ++e) row[e] = from[e] * inverse[l];
      }
    }
    if (slot >= 0) {
      std::lock_guard<std::mutex> lock(slotsMutex);
      freeSlots.push_back(slot);
    }
  });
}

}  // namespace

void registerAttentionOps(OpRegistry& r) {
  r.add("scaled_dot_product_attention", inferAttention, runAttention);
}

}  // namespace platform::mil
