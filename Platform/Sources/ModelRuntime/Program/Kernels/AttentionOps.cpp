// scaled_dot_product_attention: softmax(Q·Kᵀ/√E + mask)·V per batch item, with a bool mask
// (false blocks a position) or an additive float mask broadcast to [batch…, L, S]. The two
// products of an item run as oneDNN matrix products (their primitives made once per shape),
// else through Gemm.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "../KernelCache.h"
#include "../OpRegistry.h"
#include "Gemm.h"
#include "KernelSupport.h"
#include "OneDnn.h"
#include "VectorMath.h"

namespace platform::mil {

namespace {

void inferAttention(OpContext& c) {
  requireFloat(c, "query");
  requireSameType(c, "query", "key");
  requireSameType(c, "query", "value");
  const Shape& q = c.shape("query");
  const Shape& k = c.shape("key");
  const Shape& v = c.shape("value");
  if (q.size() < 3 || k.size() != q.size() || v.size() != q.size()) c.fail("query, key and value need one rank >= 3");
  if (q.back() >= 0 && k.back() >= 0 && q.back() != k.back()) c.fail("query and key differ in their last dimension");
  Shape out = broadcastShapes(Shape(q.begin(), q.end() - 2), Shape(k.begin(), k.end() - 2));
  out.push_back(q[q.size() - 2]);
  out.push_back(v.back());
  c.addOutput(c.dataType("query"), out);
}

// The two products of one item: scores [L, S] = scale · Q [L, E] · Kᵀ, out [L, EV] = P · V.
struct PreparedAttention : KernelCache::Entry {
  dnnl::matmul scores, weighted;
  size_t scratchpadBytes = 0;
};

std::shared_ptr<PreparedAttention> prepareAttention(int64_t L, int64_t S, int64_t E, int64_t EV, float scale) {
  // Attributes are handles: a copy would share the scale.
  dnnl::primitive_attr attr, scaled;
  attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
  scaled.set_scratchpad_mode(dnnl::scratchpad_mode::user);
  scaled.set_output_scales(0, {scale});
  const dnnl::matmul::primitive_desc scores(
      dnnl::matmul::desc(describe({L, E}, {E, 1}), describe({E, S}, {1, E}), describe({L, S}, {S, 1})), scaled, cpuEngine());
  const dnnl::matmul::primitive_desc weighted(
      dnnl::matmul::desc(describe({L, S}, {S, 1}), describe({S, EV}, {EV, 1}), describe({L, EV}, {EV, 1})), attr, cpuEngine());
  auto prepared = std::make_shared<PreparedAttention>();
  prepared->scores = dnnl::matmul(scores);
  prepared->weighted = dnnl::matmul(weighted);
  prepared->scratchpadBytes = std::max(scores.scratchpad_desc().get_size(), weighted.scratchpad_desc().get_size());
  return prepared;
}

void runProduct(const dnnl::matmul& product, const Shape& a, const float* aData, const Shape& aStrides,
                const Shape& b, const float* bData, const Shape& bStrides, const Shape& out, float* outData,
                ScratchFloats& scratchpad, size_t scratchpadBytes) {
  executePrimitive(product,
                   {{DNNL_ARG_SRC, wrap(describe(a, aStrides), aData)},
                    {DNNL_ARG_WEIGHTS, wrap(describe(b, bStrides), bData)},
                    {DNNL_ARG_DST, wrap(describe(out, denseStrides(out)), outData)},
                    {DNNL_ARG_SCRATCHPAD, scratchpadMemory(scratchpadBytes, scratchpad)}});
}

void runAttention(OpContext& c) {
  const Tensor& q = c.in("query");
  const Tensor& k = c.in("key");
  const Tensor& v = c.in("value");
  Tensor& out = c.out(0);
  const size_t rank = q.shape().size();
  const int64_t L = q.shape()[rank - 2], E = q.shape().back();
  const int64_t S = k.shape()[rank - 2], EV = v.shape().back();
  const Shape batch(out.shape().begin(), out.shape().end() - 2);
  const Shape sq = broadcastStrides(Shape(q.shape().begin(), q.shape().end() - 2), batch);
  const Shape sk = broadcastStrides(Shape(k.shape().begin(), k.shape().end() - 2), batch);
  const Shape sv = broadcastStrides(Shape(v.shape().begin(), v.shape().end() - 2), batch);
  Tensor mask;
  Shape maskTarget = batch;
  maskTarget.push_back(L);
  maskTarget.push_back(S);
  Shape sm;
  if (c.has("attn_mask")) {
    mask = c.in("attn_mask");
    broadcastShapes(mask.shape(), maskTarget);
    sm = broadcastStrides(mask.shape(), maskTarget);
  }
  const float scale = 1.0f / std::sqrt(static_cast<float>(E));
  const int64_t items = elementCount(batch);
  std::shared_ptr<const PreparedAttention> prepared;
  if (c.cache() && L > 0 && S > 0 && E > 0 && EV > 0) {
    try {
      prepared = c.cache()->get<PreparedAttention>(
          std::to_string(L) + " " + std::to_string(S) + " " + std::to_string(E) + " " + std::to_string(EV),
          [&] { return prepareAttention(L, S, E, EV, scale); });
    } catch (const dnnl::error&) {
      prepared = nullptr;
    }
  }
  useSingleThreadedBlas();
  parallelRange(c.pool(), items, L * S * (E + EV), [&](int64_t begin, int64_t end) {
    std::vector<float> scores(static_cast<size_t>(L * S));
    ScratchFloats scratchpad;
    for (int64_t item = begin; item < end; ++item) {
      int64_t rest = item, oq = 0, ok = 0, ov = 0, om = 0;
      for (size_t d = batch.size(); d-- > 0;) {
        const int64_t i = rest % batch[d];
        rest /= batch[d];
        oq += i * sq[d];
        ok += i * sk[d];
        ov += i * sv[d];
        if (!mask.empty()) om += i * sm[d];
      }
      if (prepared) {
        runProduct(prepared->scores, {L, E}, q.f32() + oq * L * E, {E, 1}, {E, S}, k.f32() + ok * S * E, {1, E}, {L, S},
                   scores.data(), scratchpad, prepared->scratchpadBytes);
      } else {
        gemmSerial(false, true, L, S, E, scale, q.f32() + oq * L * E, E, k.f32() + ok * S * E, E, 0.0f,
                   scores.data(), S);
      }
      for (int64_t l = 0; l < L; ++l) {
        float* row = scores.data() + l * S;
        if (!mask.empty()) {
          const int64_t rowStride = sm[batch.size()], colStride = sm[batch.size() + 1];
          for (int64_t s = 0; s < S; ++s) {
            const int64_t at = om + l * rowStride + s * colStride;
            if (mask.storage() == StorageKind::u8) {
              if (!mask.u8()[at]) row[s] = -INFINITY;
            } else {
              row[s] += mask.f32()[at];
            }
          }
        }
        float m = -INFINITY;
        for (int64_t s = 0; s < S; ++s) m = std::fmax(m, row[s]);
        if (m == -INFINITY) {
          std::fill(row, row + S, 0.0f);  // every position masked: attend to nothing
          continue;
        }
        for (int64_t s = 0; s < S; ++s) row[s] -= m;
        vectorExp(row, row, static_cast<size_t>(S));
        float sum = 0;
        for (int64_t s = 0; s < S; ++s) sum += row[s];
        const float inv = sum > 0 ? 1.0f / sum : 0.0f;
        for (int64_t s = 0; s < S; ++s) row[s] *= inv;
      }
      if (prepared) {
        runProduct(prepared->weighted, {L, S}, scores.data(), {S, 1}, {S, EV}, v.f32() + ov * S * EV, {EV, 1}, {L, EV},
                   out.f32() + item * L * EV, scratchpad, prepared->scratchpadBytes);
      } else {
        gemmSerial(false, false, L, EV, S, 1.0f, scores.data(), S, v.f32() + ov * S * EV, EV, 0.0f,
                   out.f32() + item * L * EV, EV);
      }
    }
  });
}

}  // namespace

void registerAttentionOps(OpRegistry& r) {
  r.add("scaled_dot_product_attention", inferAttention, runAttention);
}

}  // namespace platform::mil
