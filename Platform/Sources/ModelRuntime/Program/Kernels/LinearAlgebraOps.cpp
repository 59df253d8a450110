// linear, matmul and two-operand einsum on oneDNN's matrix product. linear with constant weights,
// and matmul by a constant matrix, run on weights packed once per row count (linear with a fused
// residual and activation); products of computed operands run per item and row piece on the
// pool. Single rows, and shapes oneDNN refuses, go through Gemm. int8 weights kept as stored
// (QuantizedWeight) are read as they are, for every row count.
#include <algorithm>
#include <cstring>
#include <map>

#include "../KernelCache.h"
#include "../OpRegistry.h"
#include "../QuantizedWeight.h"
#include "Gemm.h"
#include "OpenMpTeam.h"
#include "KernelSupport.h"
#include "OneDnn.h"

namespace platform::mil {

namespace {

void inferLinear(OpContext& c) {
  requireFloat(c, "x");
  requireFloat(c, "weight");
  const Shape& x = c.shape("x");
  const Shape& w = c.shape("weight");
  if (x.empty() || w.size() != 2) c.fail("linear needs x of rank >= 1 and a rank-2 weight");
  if (x.back() >= 0 && w[1] >= 0 && x.back() != w[1]) {
    c.fail("x has " + std::to_string(x.back()) + " features, the weight expects " +
           std::to_string(w[1]));
  }
  if (c.has("bias") && c.shape("bias") != Shape{w[0]} && elementCount(c.shape("bias")) != 1) {
    c.fail("bias must have shape [" + std::to_string(w[0]) + "]");
  }
  Shape out = x;
  out.back() = w[0];
  c.addOutput(c.dataType("x"), out);
}

void runLinearByGemm(OpContext& c, const Tensor& x, const Tensor& w, const Tensor& b, Tensor& out) {
  const int64_t din = x.shape().back();
  const int64_t dout = w.shape()[0];
  const int64_t rows = din ? x.count() / din : 0;
  float beta = 0;
  if (!b.empty()) {
    for (int64_t r = 0; r < rows; ++r) {
      float* row = out.f32() + r * dout;
      if (b.count() == 1) std::fill(row, row + dout, b.f32()[0]);
      else std::memcpy(row, b.f32(), static_cast<size_t>(dout) * 4);
    }
    beta = 1;
  }
  gemm(c.pool(), false, true, rows, dout, din, 1.0f, x.f32(), din, w.f32(), din, beta, out.f32(), dout);
}

// A linear layer over int8 weights as stored: each row's dot products dequantise as they go, so
// a decoded token reads one byte per weight; more rows dequantise a tile of outputs at a time
// into floats that a matrix product then serves all rows from.
void runQuantizedLinear(OpContext& c, const QuantizedWeight& w, const Tensor& x, const Tensor& b, const FusedEpilogue& epilogue) {
  // Up to this many rows, dequantising as the dot products go beats a tile and a matrix product.
  constexpr int64_t kFewRows = 16;
  const int64_t din = w.columns, dout = w.rows;
  const int64_t rows = din ? x.count() / din : 0;
  Tensor& out = c.out(0);
  float* y = out.f32();
  const float* in = x.f32();
  const int threads = c.pool().threads();
  if (rows * dout == 0) {
    std::fill(y, y + rows * dout, 0.0f);
  } else if (rows <= kFewRows) {
    // Groups of outputs a multiple of four rows (the single-row kernel's step), about four a thread.
    const int64_t group = std::max<int64_t>(16, (dout / (4 * threads) + 3) / 4 * 4);
    c.pool().parallelFor((dout + group - 1) / group, 1, [&](int64_t begin, int64_t end) {
      for (int64_t g = begin; g < end; ++g) {
        const int64_t first = g * group, n = std::min(group, dout - first);
        w.multiplyRows(in, rows, first, n, y + first, dout);
      }
    });
  } else {
    constexpr int64_t kTile = 64;
    const int64_t tiles = (dout + kTile - 1) / kTile;
    const int64_t chunks = std::min<int64_t>(tiles, 3 * int64_t{threads});
    // Allocated here, not by the pool's threads (see runPreparedLinear).
    ScratchFloats scratch(chunks * kTile * din);
    useSingleThreadedBlas();
    c.pool().parallelFor(chunks, 1, [&](int64_t begin, int64_t end) {
      for (int64_t k = begin; k < end; ++k) {
        float* tile = scratch.data() + k * kTile * din;
        for (int64_t t = tiles * k / chunks; t < tiles * (k + 1) / chunks; ++t) {
          const int64_t first = t * kTile, n = std::min(kTile, dout - first);
          w.dequantize(first, n, tile);
          gemmSerial(false, true, rows, n, din, 1.0f, in, din, tile, din, 0.0f, y + first, dout);
        }
      }
    });
  }
  if (!b.empty()) {
    for (int64_t r = 0; r < rows; ++r) {
      for (int64_t o = 0; o < dout; ++o) y[r * dout + o] += b.f32()[b.count() == 1 ? 0 : o];
    }
  }
  epilogue.residualAndActivation(c, out);
}

// A linear layer for one row count as single-threaded matrix products over row chunks (one
// primitive per chunk size), which the pool runs side by side; the weights are packed once per
// layout those primitives prefer.
struct PreparedLinear : KernelCache::Entry {
  struct Piece {
    dnnl::matmul primitive;
    size_t weights = 0;
    size_t scratchpadBytes = 0;
  };
  std::vector<int64_t> starts;  // first row of each chunk, then the row count
  std::map<int64_t, Piece> pieces;  // by chunk size
  std::vector<dnnl::memory> weights;
  std::vector<std::shared_ptr<const SharedPackedWeights>> sharedWeights;  // holds `weights`
  dnnl::memory bias;
};

// The team a product of `rows` × `din` × `dout` runs on. Products of at least 4 million
// multiply-adds over rows too few for the pool's chunks to be long (a 500-row layer gives eight
// threads chunks of 21 rows, which keep 60 % of them busy; four threads, chunks of 42 rows,
// which ran a transformer layer 17 % slower than a team) go to a team, which also splits the
// columns.
int linearTeam(const OpContext& c, int64_t rows, int64_t din, int64_t dout) {
  constexpr int64_t kTeamProducts = int64_t{1} << 22, kLongChunkRows = 128;
  const int team = OpenMpTeam::sizeFor(c.pool());
  if (team == 1 || rows >= kLongChunkRows * team) return 1;
  return OpenMpTeam::sizeFor(c.pool(), multiplySizes(multiplySizes(rows, din), dout), kTeamProducts);
}

// Throws dnnl::error when oneDNN has no implementation.
// `plain` holds the weights as [din, dout], in whatever strides.
// `owner` holds the plain weights' storage, for sharing their packed copies between programs.
std::shared_ptr<PreparedLinear> prepareLinear(int64_t rows, int64_t din, int64_t dout, const dnnl::memory& plain,
                                              const std::shared_ptr<void>& owner, const Tensor& bias,
                                              const FusedEpilogue& epilogue, int threads, int team) {
  using dnnl::memory;
  // Products too small to share stay whole, as do those a team computes; others give the pool
  // about three chunks a thread.
  constexpr int64_t kSharedWork = int64_t{1} << 18, kMinimumRows = 16;
  const int64_t chunks = rows * din * dout < kSharedWork || team > 1 ? 1 : std::clamp<int64_t>(3 * threads, 1, rows / kMinimumRows);
  const OpenMpTeam::Scope scope(team);
  auto prepared = std::make_shared<PreparedLinear>();
  for (int64_t i = 0; i <= std::max<int64_t>(chunks, 1); ++i) prepared->starts.push_back(rows * i / std::max<int64_t>(chunks, 1));
  const memory::desc weights({din, dout}, memory::data_type::f32, memory::format_tag::any);
  const memory::desc biasDesc = bias.empty() ? memory::desc() : describe({1, dout}, {dout, 1});
  for (size_t i = 0; i + 1 < prepared->starts.size(); ++i) {
    const int64_t n = prepared->starts[i + 1] - prepared->starts[i];
    if (n == 0 || prepared->pieces.count(n)) continue;
    dnnl::primitive_attr attr;
    attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
    attr.set_post_ops(epilogue.postOps());
    const dnnl::matmul::primitive_desc pd(
        dnnl::matmul::desc(describe({n, din}, {din, 1}), weights, biasDesc, describe({n, dout}, {dout, 1})), attr, cpuEngine());
    PreparedLinear::Piece piece;
    piece.primitive = dnnl::matmul(pd);
    piece.scratchpadBytes = pd.scratchpad_desc().get_size();
    piece.weights = prepared->weights.size();
    for (size_t k = 0; k < prepared->weights.size(); ++k) {
      if (prepared->weights[k].get_desc() == pd.weights_desc()) piece.weights = k;
    }
    if (piece.weights == prepared->weights.size()) {
      prepared->sharedWeights.push_back(sharedPackedCopy(plain, pd.weights_desc(), owner));
      prepared->weights.push_back(prepared->sharedWeights.back()->packed);
    }
    prepared->pieces.emplace(n, std::move(piece));
  }
  if (!bias.empty()) prepared->bias = channelBias(biasDesc, bias, dout);
  return prepared;
}

// Runs a prepared product of x's rows into the output, adding the fused residual.
void runPreparedLinear(OpContext& c, const PreparedLinear& prepared, const Tensor& x, int64_t din, int64_t dout,
                       bool hasBias, const FusedEpilogue& epilogue, int team) {
  const Tensor* r = epilogue.residual;
  Tensor dst;
  bool given = false;
  // A dense residual is copied a chunk at a time by the chunk's own thread, just before the
  // product adds to it: no pass of its own over the pool, and the rows are still in the cache.
  const float* rows = nullptr;
  if (r && epilogue.residualInPlace && r->isContiguous() && r->owner().use_count() == 1 && !r->sharesStorageWith(x)) {
    dst = *r;
    given = true;
  } else {
    dst = c.out(0);
    if (r && r->isContiguous()) rows = r->f32();
    else if (r) reorderInto(*r, dst, c.pool());
  }
  const int64_t chunks = static_cast<int64_t>(prepared.starts.size()) - 1;
  // Every chunk's scratchpad, allocated here on the calling thread: the pool's threads allocating
  // their own would do so in an order that changes from prediction to prediction, which the
  // working memory cannot lay out, so they would fault fresh pages in for several predictions.
  size_t scratchpadBytes = 0;
  for (const auto& [n, piece] : prepared.pieces) scratchpadBytes = std::max(scratchpadBytes, piece.scratchpadBytes);
  const int64_t scratchpadFloats = static_cast<int64_t>(scratchpadBytes + 63) / 64 * 16;
  ScratchFloats scratchpads(std::max<int64_t>(1, chunks * scratchpadFloats));
  auto run = [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) {
      const int64_t first = prepared.starts[static_cast<size_t>(i)];
      const int64_t n = prepared.starts[static_cast<size_t>(i + 1)] - first;
      if (n == 0) continue;
      const PreparedLinear::Piece& piece = prepared.pieces.at(n);
      if (rows) std::memcpy(dst.f32() + first * dout, rows + first * dout, static_cast<size_t>(n * dout) * sizeof(float));
      std::unordered_map<int, dnnl::memory> args = {
          {DNNL_ARG_SRC, wrap(describe({n, din}, {din, 1}), x.f32() + first * din)},
          {DNNL_ARG_WEIGHTS, prepared.weights[piece.weights]},
          {DNNL_ARG_DST, wrap(describe({n, dout}, {dout, 1}), dst.f32() + first * dout)},
          {DNNL_ARG_SCRATCHPAD, scratchpadOver(piece.scratchpadBytes, scratchpads.data() + i * scratchpadFloats)}};
      if (hasBias) args.emplace(DNNL_ARG_BIAS, prepared.bias);
      executePrimitive(piece.primitive, args);
    }
  };
  if (team > 1) {
    const OpenMpTeam::Scope scope(team);
    run(0, chunks);
  } else {
    c.pool().parallelFor(chunks, 1, run);
  }
  if (given) c.setOutput(0, dst.reshaped(c.outputTypes()[0].shape));
}

void runLinear(OpContext& c) {
  const Tensor& x = c.in("x");
  Tensor b = c.has("bias") ? asFloat(c.in("bias")) : Tensor();
  const FusedEpilogue epilogue = FusedEpilogue::of(c);
  if (const QuantizedWeight* quantized = c.quantized("weight")) {
    runQuantizedLinear(c, *quantized, x.contiguous(), b, epilogue);
    return;
  }
  Tensor w = asFloat(c.in("weight"));
  const int64_t din = x.shape().back();
  const int64_t dout = w.shape()[0];
  const int64_t rows = din ? x.count() / din : 0;
  const int threads = c.pool().threads();
  const int team = linearTeam(c, rows, din, dout);
  std::shared_ptr<const PreparedLinear> prepared;
  // Weights that change per call are not worth packing.
  if (c.cache() && c.isConstant("weight") && rows > 0 && din > 0) {
    try {
      prepared = c.cache()->get<PreparedLinear>(
          std::to_string(rows) + (epilogue.residual ? "+r " : " ") + std::to_string(threads) + (team > 1 ? " team" : ""), [&] {
            // The program's weight is [out, in]; the product wants its transpose, [in, out].
            return prepareLinear(rows, din, dout, wrap(describe({din, dout}, {1, din}), w.raw()), w.owner(), b, epilogue, threads, team);
          });
    } catch (const dnnl::error&) {
      prepared = nullptr;
    }
  }
  if (!prepared) {
    Tensor& out = c.out(0);
    runLinearByGemm(c, x, w, b, out);
    epilogue.residualAndActivation(c, out);
    return;
  }
  runPreparedLinear(c, *prepared, x.contiguous(), din, dout, !b.empty(), epilogue, team);
}

struct MatmulShapes {
  Shape a, b;      // operands as matrices with batch dims (rank >= 2)
  Shape batch;     // broadcast batch dims
  int64_t m, n, k;
  Shape out;
};

MatmulShapes matmulShapes(const OpContext& c, const Shape& x, const Shape& y, bool tx, bool ty) {
  if (x.empty() || y.empty()) c.fail("matmul needs operands of rank >= 1");
  MatmulShapes s;
  s.a = x.size() == 1 ? Shape{1, x[0]} : x;
  s.b = y.size() == 1 ? Shape{y[0], 1} : y;
  if (x.size() == 1) tx = false;
  if (y.size() == 1) ty = false;
  const size_t ra = s.a.size(), rb = s.b.size();
  s.m = tx ? s.a[ra - 1] : s.a[ra - 2];
  int64_t ka = tx ? s.a[ra - 2] : s.a[ra - 1];
  int64_t kb = ty ? s.b[rb - 1] : s.b[rb - 2];
  s.n = ty ? s.b[rb - 2] : s.b[rb - 1];
  if (ka >= 0 && kb >= 0 && ka != kb) {
    c.fail("inner dimensions " + std::to_string(ka) + " and " + std::to_string(kb) + " differ");
  }
  s.k = ka >= 0 ? ka : kb;
  s.batch = broadcastShapes(Shape(s.a.begin(), s.a.end() - 2), Shape(s.b.begin(), s.b.end() - 2));
  s.out = s.batch;
  if (x.size() != 1) s.out.push_back(s.m);
  if (y.size() != 1) s.out.push_back(s.n);
  return s;
}

void inferMatmul(OpContext& c) {
  requireFloat(c, "x");
  requireFloat(c, "y");
  MatmulShapes s = matmulShapes(c, c.shape("x"), c.shape("y"), c.boolArg("transpose_x", false),
                                c.boolArg("transpose_y", false));
  DataType t = c.dataType("x");
  // A constant operand may be stored in another float type; the result follows the other one.
  if (c.isConstant("x") && !c.isConstant("y")) t = c.dataType("y");
  c.addOutput(t, s.out);
}

void batchedGemm(ThreadPool& pool, const Shape& batch, const Shape& shapeA, const Shape& shapeB,
                 bool ta, bool tb, int64_t m, int64_t n, int64_t k, const float* a, const float* b,
                 float* out) {
  const Shape batchA(shapeA.begin(), shapeA.end() - 2), batchB(shapeB.begin(), shapeB.end() - 2);
  const Shape sa = broadcastStrides(batchA, batch), sb = broadcastStrides(batchB, batch);
  const int64_t count = elementCount(batch);
  const int64_t sizeA = shapeA[shapeA.size() - 1] * shapeA[shapeA.size() - 2];
  const int64_t sizeB = shapeB[shapeB.size() - 1] * shapeB[shapeB.size() - 2];
  const int64_t lda = shapeA.back(), ldb = shapeB.back();
  auto one = [&](int64_t i, bool split) {
    int64_t oa = 0, ob = 0, rest = i;
    for (size_t d = batch.size(); d-- > 0;) {
      int64_t idx = rest % batch[d];
      rest /= batch[d];
      oa += idx * sa[d];
      ob += idx * sb[d];
    }
    const float* pa = a + oa * sizeA;
    const float* pb = b + ob * sizeB;
    float* po = out + i * m * n;
    if (split) gemm(pool, ta, tb, m, n, k, 1.0f, pa, lda, pb, ldb, 0.0f, po, n);
    else gemmSerial(ta, tb, m, n, k, 1.0f, pa, lda, pb, ldb, 0.0f, po, n);
  };
  if (count == 1) {
    one(0, true);
    return;
  }
  useSingleThreadedBlas();
  parallelRange(pool, count, m * n * k / 8 + 1, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) one(i, false);
  });
}

// The products of a batched matmul of two computed operands: every item split into row pieces
// (at most two sizes, one oneDNN primitive each), so the pool has work also for few items.
struct PreparedProducts : KernelCache::Entry {
  std::vector<int64_t> starts;  // first row of each piece of an item, then m
  std::map<int64_t, dnnl::matmul> bySize;
  size_t scratchpadBytes = 0;
};

std::shared_ptr<PreparedProducts> prepareProducts(int64_t count, bool ta, bool tb, int64_t m, int64_t n, int64_t k,
                                                  int64_t lda, int64_t ldb, int threads) {
  constexpr int64_t kSharedWork = int64_t{1} << 18, kMinimumRows = 16;
  const int64_t wanted = count * m * n * k < kSharedWork ? 1 : 3 * int64_t{threads};
  const int64_t pieces = std::clamp<int64_t>((wanted + count - 1) / count, 1, std::max<int64_t>(m / kMinimumRows, 1));
  auto prepared = std::make_shared<PreparedProducts>();
  for (int64_t i = 0; i <= pieces; ++i) prepared->starts.push_back(m * i / pieces);
  for (size_t i = 0; i + 1 < prepared->starts.size(); ++i) {
    const int64_t rows = prepared->starts[i + 1] - prepared->starts[i];
    if (rows == 0 || prepared->bySize.count(rows)) continue;
    dnnl::primitive_attr attr;
    attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
    const dnnl::matmul::primitive_desc pd(
        dnnl::matmul::desc(describe({rows, k}, ta ? Shape{1, lda} : Shape{lda, 1}), describe({k, n}, tb ? Shape{1, ldb} : Shape{ldb, 1}),
                           describe({rows, n}, {n, 1})),
        attr, cpuEngine());
    prepared->scratchpadBytes = std::max(prepared->scratchpadBytes, pd.scratchpad_desc().get_size());
    prepared->bySize.emplace(rows, dnnl::matmul(pd));
  }
  return prepared;
}

// out = op(a) · op(b) for every item of `batch` (operands broadcast over it), on oneDNN where it
// has the product, else through Gemm. A single row stays with Gemm's matrix-vector product.
void batchedProduct(OpContext& c, const Shape& batch, const Shape& shapeA, const Shape& shapeB, bool ta, bool tb,
                    int64_t m, int64_t n, int64_t k, const float* a, const float* b, float* out) {
  const int64_t count = elementCount(batch);
  const int64_t lda = shapeA.back(), ldb = shapeB.back();
  const int threads = c.pool().threads();
  std::shared_ptr<const PreparedProducts> prepared;
  if (c.cache() && m > 1 && n > 0 && k > 0 && count > 0) {
    try {
      std::string key = "products ";
      for (int64_t v : {count, m, n, k, lda, ldb, int64_t{ta}, int64_t{tb}, int64_t{threads}}) key.append(std::to_string(v)).append(" ");
      prepared = c.cache()->get<PreparedProducts>(key, [&] { return prepareProducts(count, ta, tb, m, n, k, lda, ldb, threads); });
    } catch (const dnnl::error&) {
      prepared = nullptr;
    }
  }
  if (!prepared) {
    batchedGemm(c.pool(), batch, shapeA, shapeB, ta, tb, m, n, k, a, b, out);
    return;
  }
  const Shape sa = broadcastStrides(Shape(shapeA.begin(), shapeA.end() - 2), batch);
  const Shape sb = broadcastStrides(Shape(shapeB.begin(), shapeB.end() - 2), batch);
  const int64_t sizeA = shapeA[shapeA.size() - 1] * shapeA[shapeA.size() - 2];
  const int64_t sizeB = shapeB[shapeB.size() - 1] * shapeB[shapeB.size() - 2];
  const int64_t pieces = static_cast<int64_t>(prepared->starts.size()) - 1;
  c.pool().parallelFor(count * pieces, 1, [&](int64_t begin, int64_t end) {
    ScratchFloats scratchpad;
    for (int64_t task = begin; task < end; ++task) {
      const int64_t item = task / pieces, piece = task % pieces;
      const int64_t first = prepared->starts[static_cast<size_t>(piece)];
      const int64_t rows = prepared->starts[static_cast<size_t>(piece + 1)] - first;
      if (rows == 0) continue;
      int64_t oa = 0, ob = 0, rest = item;
      for (size_t d = batch.size(); d-- > 0;) {
        const int64_t i = rest % batch[d];
        rest /= batch[d];
        oa += i * sa[d];
        ob += i * sb[d];
      }
      const float* pa = a + oa * sizeA + (ta ? first : first * lda);
      executePrimitive(prepared->bySize.at(rows),
                       {{DNNL_ARG_SRC, wrap(describe({rows, k}, ta ? Shape{1, lda} : Shape{lda, 1}), pa)},
                        {DNNL_ARG_WEIGHTS, wrap(describe({k, n}, tb ? Shape{1, ldb} : Shape{ldb, 1}), b + ob * sizeB)},
                        {DNNL_ARG_DST, wrap(describe({rows, n}, {n, 1}), out + (item * m + first) * n)},
                        {DNNL_ARG_SCRATCHPAD, scratchpadMemory(prepared->scratchpadBytes, scratchpad)}});
    }
  });
}

void runMatmul(OpContext& c) {
  Tensor x = asFloat(c.in("x"));
  Tensor y = asFloat(c.in("y"));
  bool tx = c.boolArg("transpose_x", false) && x.rank() > 1;
  bool ty = c.boolArg("transpose_y", false) && y.rank() > 1;
  MatmulShapes s = matmulShapes(c, x.shape(), y.shape(), tx, ty);
  // A constant matrix times computed rows is a linear layer: its weights are packed once.
  const int64_t rows = s.k > 0 ? x.count() / s.k : 0;
  if (c.cache() && c.isConstant("y") && y.rank() == 2 && !tx && rows > 0 && s.n > 0) {
    const int team = linearTeam(c, rows, s.k, s.n);
    std::shared_ptr<const PreparedLinear> prepared;
    try {
      prepared = c.cache()->get<PreparedLinear>("linear " + std::to_string(rows) + " " + std::to_string(c.pool().threads()) + (team > 1 ? " team" : ""), [&] {
        return prepareLinear(rows, s.k, s.n, wrap(describe({s.k, s.n}, ty ? Shape{1, s.k} : Shape{s.n, 1}), y.raw()), y.owner(), Tensor(),
                             FusedEpilogue(), c.pool().threads(), team);
      });
    } catch (const dnnl::error&) {
      prepared = nullptr;
    }
    if (prepared) {
      runPreparedLinear(c, *prepared, x, s.k, s.n, false, FusedEpilogue(), team);
      return;
    }
  }
  batchedProduct(c, s.batch, s.a, s.b, tx, ty, s.m, s.n, s.k, x.f32(), y.f32(), c.out(0).f32());
}

// --- einsum: any two-operand equation without repeated letters in one operand ---

struct EinsumPlan {
  std::string left, right, result;
  std::string batch, free1, free2, contracted;
};

EinsumPlan einsumPlan(const OpContext& c) {
  std::string eq = c.stringArg("equation", "");
  eq.erase(std::remove(eq.begin(), eq.end(), ' '), eq.end());
  size_t comma = eq.find(','), arrow = eq.find("->");
  if (comma == std::string::npos || arrow == std::string::npos || arrow < comma) {
    c.unsupported("einsum equation '" + eq + "'");
  }
  EinsumPlan p;
  p.left = eq.substr(0, comma);
  p.right = eq.substr(comma + 1, arrow - comma - 1);
  p.result = eq.substr(arrow + 2);
  auto in = [](const std::string& s, char ch) { return s.find(ch) != std::string::npos; };
  for (char ch : p.left) {
    if (std::count(p.left.begin(), p.left.end(), ch) > 1) c.unsupported("repeated einsum index");
    if (in(p.right, ch) && in(p.result, ch)) p.batch += ch;
    else if (in(p.right, ch)) p.contracted += ch;
    else if (in(p.result, ch)) p.free1 += ch;
    else c.unsupported("einsum index summed within one operand");
  }
  for (char ch : p.right) {
    if (std::count(p.right.begin(), p.right.end(), ch) > 1) c.unsupported("repeated einsum index");
    if (!in(p.left, ch)) {
      if (!in(p.result, ch)) c.unsupported("einsum index summed within one operand");
      p.free2 += ch;
    }
  }
  return p;
}

int64_t letterSize(const EinsumPlan& p, const Shape& a, const Shape& b, char ch) {
  size_t i = p.left.find(ch);
  if (i != std::string::npos && a[i] != 1) return a[i];
  size_t j = p.right.find(ch);
  if (j != std::string::npos) return b[j];
  return a[i];
}

void inferEinsum(OpContext& c) {
  if (c.tupleSize("values") != 2) c.unsupported("einsum with other than two operands");
  const ValueType& a = c.tupleType("values", 0);
  const ValueType& b = c.tupleType("values", 1);
  if (!isFloat(a.dataType) || a.dataType != b.dataType) c.fail("einsum needs two float operands");
  EinsumPlan p = einsumPlan(c);
  if (p.left.size() != a.shape.size() || p.right.size() != b.shape.size()) {
    c.fail("einsum equation does not match the operand ranks");
  }
  Shape out;
  for (char ch : p.result) out.push_back(letterSize(p, a.shape, b.shape, ch));
  c.addOutput(a.dataType, out);
}

std::vector<int64_t> order(const std::string& from, const std::string& to) {
  std::vector<int64_t> perm;
  for (char ch : to) perm.push_back(static_cast<int64_t>(from.find(ch)));
  return perm;
}

void runEinsum(OpContext& c) {
  Tensor a = asFloat(*c.tupleValue("values", 0));
  Tensor b = asFloat(*c.tupleValue("values", 1));
  EinsumPlan p = einsumPlan(c);
  auto sizeOf = [&](const std::string& letters) {
    int64_t n = 1;
    for (char ch : letters) n *= letterSize(p, a.shape(), b.shape(), ch);
    return n;
  };
  // Broadcast size-1 batch letters by materialising both operands at full batch size.
  auto expand = [&](const Tensor& t, const std::string& letters) {
    Shape full;
    for (char ch : letters) {
      bool batchLetter = p.batch.find(ch) != std::string::npos;
      full.push_back(batchLetter ? letterSize(p, a.shape(), b.shape(), ch) : t.shape()[letters.find(ch)]);
    }
    if (full == t.shape()) return t;
    Tensor e = Tensor::zeros(t.dataType(), full);
    Shape strides = broadcastStrides(t.shape(), full);
    for (int64_t i = 0; i < e.count(); ++i) {
      int64_t rest = i, offset = 0;
      for (size_t d = full.size(); d-- > 0;) {
        offset += (rest % full[d]) * strides[d];
        rest /= full[d];
      }
      e.f32()[i] = t.f32()[offset];
    }
    return e;
  };
  a = expand(a, p.left);
  b = expand(b, p.right);
  // Operands already laid out as a transposed matrix per batch entry are read as such, not copied.
  const bool ta = p.left != p.batch + p.free1 + p.contracted && p.left == p.batch + p.contracted + p.free1;
  const bool tb = p.right != p.batch + p.contracted + p.free2 && p.right == p.batch + p.free2 + p.contracted;
  Tensor pa = ta ? a : permuted(a, order(p.left, p.batch + p.free1 + p.contracted), c.pool());
  Tensor pb = tb ? b : permuted(b, order(p.right, p.batch + p.contracted + p.free2), c.pool());
  const int64_t batch = sizeOf(p.batch), m = sizeOf(p.free1), n = sizeOf(p.free2),
                k = sizeOf(p.contracted);
  const std::string produced = p.batch + p.free1 + p.free2;
  Shape producedShape;
  for (char ch : produced) producedShape.push_back(letterSize(p, a.shape(), b.shape(), ch));
  // A result in the product's own order is written in place.
  const bool direct = produced == p.result;
  Tensor r = direct ? c.out(0) : Tensor::zeros(c.outputTypes()[0].dataType, producedShape);
  batchedProduct(c, {batch}, ta ? Shape{batch, k, m} : Shape{batch, m, k}, tb ? Shape{batch, n, k} : Shape{batch, k, n}, ta, tb,
                 m, n, k, pa.f32(), pb.f32(), r.f32());
  if (direct) return;
  Tensor result = permuted(r, order(produced, p.result), c.pool());
  std::memcpy(c.out(0).f32(), result.f32(), static_cast<size_t>(result.count()) * 4);
}

}  // namespace

void registerLinearAlgebraOps(OpRegistry& r) {
  r.add("linear", inferLinear, runLinear);
  r.add("matmul", inferMatmul, runMatmul);
  r.add("einsum", inferEinsum, runEinsum);
}

}  // namespace platform::mil
