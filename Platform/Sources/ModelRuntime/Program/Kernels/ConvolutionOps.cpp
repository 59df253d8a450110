// conv and conv_transpose over 1 or 2 spatial dimensions, with groups, dilations and every
// padding mode. conv runs oneDNN's convolution on channels-last memory (Winograd's on blocked
// copies where it pays), its weights packed once per input shape, with a fused residual and
// activation; conv_transpose runs oneDNN's deconvolution. im2col around Gemm, and col2im, serve
// what oneDNN refuses.
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>

#include "../KernelCache.h"
#include "../OpRegistry.h"
#include "Gemm.h"
#include "KernelSupport.h"
#include "OneDnn.h"
#include "OpenMpTeam.h"
#include "Padding.h"

namespace platform::mil {

namespace {

// Spatial dims as 2-D (1-D convolutions get a leading height of 1).
struct Plane {
  int64_t h, w;
};

std::vector<int64_t> spatial(const Shape& s) { return std::vector<int64_t>(s.begin() + 2, s.end()); }

// x and weight of a convolution: float tensors of rank 3 or 4 (1 or 2 spatial dimensions).
void checkConvArguments(const OpContext& c) {
  requireFloat(c, "x");
  requireFloat(c, "weight");
  const Shape& x = c.shape("x");
  const Shape& w = c.shape("weight");
  if (x.size() < 3 || x.size() > 4) c.unsupported("convolution over " + std::to_string(x.size() - 2) + " spatial dimensions");
  if (w.size() != x.size()) c.fail("weight rank " + std::to_string(w.size()) + " does not match x");
}

void inferConv(OpContext& c) {
  checkConvArguments(c);
  const Shape& x = c.shape("x");
  const Shape& w = c.shape("weight");
  const int64_t groups = c.intArg("groups", 1);
  if (groups < 1 || w[0] % groups) c.fail("output channels are not divisible by groups");
  const int64_t channels = w[1] < 0 ? -1 : multiplySizes(w[1], groups);
  if (x[1] >= 0 && channels >= 0 && x[1] != channels) {
    c.fail("x has " + std::to_string(x[1]) + " channels, the weight expects " + std::to_string(channels));
  }
  SpatialGeometry g = spatialGeometry(c, spatial(x), spatial(w));
  Shape out = {x[0], w[0]};
  out.insert(out.end(), g.output.begin(), g.output.end());
  c.addOutput(c.dataType("x"), out);
}

// col[(c·kh + i)·kw + j][oh·OW + ow] = x[c][oh·sh − ph + i·dh][ow·sw − pw + j·dw]
void im2col(const float* x, int64_t channels, Plane in, Plane k, Plane s, Plane d, Plane pb,
            Plane out, float* col) {
  for (int64_t ch = 0; ch < channels; ++ch) {
    for (int64_t i = 0; i < k.h; ++i) {
      for (int64_t j = 0; j < k.w; ++j) {
        float* dst = col + ((ch * k.h + i) * k.w + j) * out.h * out.w;
        for (int64_t oh = 0; oh < out.h; ++oh) {
          const int64_t ih = oh * s.h - pb.h + i * d.h;
          float* row = dst + oh * out.w;
          if (ih < 0 || ih >= in.h) {
            std::fill(row, row + out.w, 0.0f);
            continue;
          }
          const float* src = x + (ch * in.h + ih) * in.w;
          const int64_t offset = j * d.w - pb.w;
          if (s.w == 1) {
            int64_t lo = std::clamp<int64_t>(-offset, 0, out.w);
            int64_t hi = std::clamp<int64_t>(in.w - offset, lo, out.w);
            std::fill(row, row + lo, 0.0f);
            std::memcpy(row + lo, src + lo + offset, static_cast<size_t>(hi - lo) * 4);
            std::fill(row + hi, row + out.w, 0.0f);
            continue;
          }
          for (int64_t ow = 0; ow < out.w; ++ow) {
            const int64_t iw = ow * s.w + offset;
            row[ow] = iw >= 0 && iw < in.w ? src[iw] : 0.0f;
          }
        }
      }
    }
  }
}

// The inverse scatter: x[c][...] += col[...] (x must be zeroed).
void col2im(const float* col, int64_t channels, Plane in, Plane k, Plane s, Plane d, Plane pb,
            Plane out, float* x) {
  for (int64_t ch = 0; ch < channels; ++ch) {
    for (int64_t i = 0; i < k.h; ++i) {
      for (int64_t j = 0; j < k.w; ++j) {
        const float* src = col + ((ch * k.h + i) * k.w + j) * out.h * out.w;
        for (int64_t oh = 0; oh < out.h; ++oh) {
          const int64_t ih = oh * s.h - pb.h + i * d.h;
          if (ih < 0 || ih >= in.h) continue;
          float* dst = x + (ch * in.h + ih) * in.w;
          for (int64_t ow = 0; ow < out.w; ++ow) {
            const int64_t iw = ow * s.w - pb.w + j * d.w;
            if (iw >= 0 && iw < in.w) dst[iw] += src[oh * out.w + ow];
          }
        }
      }
    }
  }
}

struct ConvPlan {
  int64_t batch, cin, cout, groups;
  Plane in, out, k, s, d, pb;
};

ConvPlan convPlan(const Shape& x, const Shape& w, const Shape& y, const SpatialGeometry& g,
                  bool transpose, int64_t groups) {
  ConvPlan p;
  const bool oneD = x.size() == 3;
  auto plane = [oneD](const std::vector<int64_t>& v, int64_t fill) {
    return oneD ? Plane{fill, v[0]} : Plane{v[0], v[1]};
  };
  p.batch = x[0];
  p.cin = x[1];
  p.cout = y[1];
  p.groups = groups;
  p.in = plane(spatial(x), 1);
  p.out = plane(spatial(y), 1);
  p.k = plane(spatial(w), 1);
  p.s = plane(g.strides, 1);
  p.d = plane(g.dilations, 1);
  p.pb = plane(g.padBefore, 0);
  (void)transpose;
  return p;
}

void addBias(OpContext& c, Tensor& y, int64_t batch, int64_t channels, int64_t plane) {
  if (!c.has("bias")) return;
  Tensor b = asFloat(c.in("bias"));
  for (int64_t n = 0; n < batch; ++n) {
    for (int64_t ch = 0; ch < channels; ++ch) {
      float* row = y.f32() + (n * channels + ch) * plane;
      const float v = b.f32()[b.count() == 1 ? 0 : ch];
      for (int64_t i = 0; i < plane; ++i) row[i] += v;
    }
  }
}

// im2col + Gemm, for what oneDNN refuses. Reads any layout, writes dense `y`.
void runConvByGemm(OpContext& c, const Tensor& xIn, const Tensor& w, const Tensor& bias, Tensor& y,
                   const SpatialGeometry& g) {
  const Tensor x = xIn.contiguous();
  ConvPlan p = convPlan(x.shape(), w.shape(), y.shape(), g, false, c.intArg("groups", 1));
  const int64_t cinG = p.cin / p.groups, coutG = p.cout / p.groups;
  const int64_t kSize = cinG * p.k.h * p.k.w;
  const int64_t outPlane = p.out.h * p.out.w, inPlane = p.in.h * p.in.w;
  const bool direct = p.k.h == 1 && p.k.w == 1 && p.s.h == 1 && p.s.w == 1 && p.pb.h == 0 &&
                      p.pb.w == 0 && outPlane == inPlane;
  const int64_t items = p.batch * p.groups;
  ThreadPool& pool = c.pool();
  auto item = [&](int64_t it, bool split, ScratchFloats& col) {
    const int64_t n = it / p.groups, gi = it % p.groups;
    const float* src = x.f32() + (n * p.cin + gi * cinG) * inPlane;
    const float* cols = src;
    if (!direct) {
      col.resize(kSize * outPlane);
      im2col(src, cinG, p.in, p.k, p.s, p.d, p.pb, p.out, col.data());
      cols = col.data();
    }
    float* dst = y.f32() + (n * p.cout + gi * coutG) * outPlane;
    const float* wg = w.f32() + gi * coutG * kSize;
    // The bias goes in first, so the product accumulates onto it in one pass.
    float beta = 0.0f;
    if (!bias.empty()) {
      for (int64_t o = 0; o < coutG; ++o) {
        const float v = bias.f32()[bias.count() == 1 ? 0 : gi * coutG + o];
        std::fill(dst + o * outPlane, dst + (o + 1) * outPlane, v);
      }
      beta = 1.0f;
    }
    if (split) gemm(pool, false, false, coutG, outPlane, kSize, 1.0f, wg, kSize, cols, outPlane, beta, dst, outPlane);
    else gemmSerial(false, false, coutG, outPlane, kSize, 1.0f, wg, kSize, cols, outPlane, beta, dst, outPlane);
  };
  useSingleThreadedBlas();
  if (items >= pool.threads() && items > 1) {
    pool.parallelFor(items, 1, [&](int64_t begin, int64_t end) {
      ScratchFloats col;
      for (int64_t it = begin; it < end; ++it) item(it, false, col);
    });
  } else {
    ScratchFloats col;
    for (int64_t it = 0; it < items; ++it) item(it, true, col);
  }
}

// One tile of a convolution: output positions [o0, o1) of the first spatial dimension of one
// batch entry, reading input positions [i0, i1) with the padding that remains at its edges.
struct ConvTile {
  int64_t o0 = 0, o1 = 0, i0 = 0, i1 = 0, padBefore = 0, padAfter = 0;
};

// Tiles that give the pool about three items per thread over `batch` entries, each at least
// `minimum` outputs long; empty when a tile would read no input at all (padding only).
std::vector<ConvTile> convTiles(int64_t in, int64_t out, int64_t extent, int64_t stride, int64_t padBefore,
                                int64_t batch, int threads, int64_t minimum) {
  const int64_t wanted = (3 * threads + batch - 1) / batch;
  const int64_t count = std::clamp<int64_t>(wanted, 1, std::max<int64_t>(1, out / minimum));
  std::vector<ConvTile> tiles;
  for (int64_t t = 0; t < count; ++t) {
    ConvTile tile;
    tile.o0 = out * t / count;
    tile.o1 = out * (t + 1) / count;
    const int64_t first = tile.o0 * stride - padBefore, end = (tile.o1 - 1) * stride - padBefore + extent;
    tile.i0 = std::max<int64_t>(first, 0);
    tile.i1 = std::min(end, in);
    if (tile.i1 <= tile.i0) return {};
    tile.padBefore = tile.i0 - first;
    tile.padAfter = end - tile.i1;
    tiles.push_back(tile);
  }
  return tiles;
}

// Output channels [c0, c1) of a convolution, the other split of a batch entry: where row tiles
// alone leave threads idle (a 20 × 20 output has five tiles of four rows), each tile is
// computed in blocks of 16 channels too.
struct ChannelBlock {
  int64_t c0 = 0, c1 = 0;
};

// Blocks of output channels, a multiple of 16 wide (the last takes the rest), that bring
// `items` pieces of work to about three per thread; one block when they already make two.
std::vector<ChannelBlock> channelBlocks(int64_t channels, int64_t items, int threads) {
  const int64_t whole = (channels + 15) / 16;
  int64_t count = 1;
  if (items < 2 * threads) count = std::clamp<int64_t>((3 * threads + items - 1) / items, 1, whole);
  const int64_t width = 16 * ((whole + count - 1) / count);
  std::vector<ChannelBlock> blocks;
  for (int64_t c0 = 0; c0 < channels; c0 += width) blocks.push_back({c0, std::min(channels, c0 + width)});
  return blocks;
}

// The convolution of one input shape as single-threaded primitives over tiles and blocks of
// output channels (one per tile geometry and block width), so the pool runs it with no thread
// waiting on another; the weights are packed once per block and layout those primitives prefer.
struct PreparedConv : KernelCache::Entry {
  struct Piece {
    dnnl::convolution_forward primitive;
    size_t scratchpadBytes = 0;
    // A Winograd piece works on a blocked copy of its tile, a direct one on a channels-last
    // copy where the input is not channels-last: made by `toSource`, with the tile's halo.
    bool copiedSource = false;
    // A Winograd piece, one of a block of channels, or one of an output that is not
    // channels-last, writes a copy in its own layout, made from the residual and read back into
    // the output by these reorders.
    bool ownDestination = false;
    dnnl::memory::desc source, destination;
    dnnl::reorder toSource, toBlockedDestination, fromBlockedDestination;
    std::vector<size_t> weights;  // per channel block of its width
  };
  std::vector<ConvTile> tiles;
  std::vector<ChannelBlock> blocks;
  std::vector<Piece> pieces;
  std::vector<size_t> pieceOf;  // per tile × block
  std::vector<dnnl::memory> weights, biases;  // biases per block
  std::vector<size_t> weightBlock;             // the block each of `weights` holds
  // Every piece writes its own layout, so the output and residual may lie in any.
  bool allOwnDestinations = true;
  bool winograd = false;  // some piece runs Winograd's algorithm
};

dnnl::memory::dims dims(const std::vector<int64_t>& v, int64_t minus = 0) {
  dnnl::memory::dims d;
  for (int64_t x : v) d.push_back(x - minus);
  return d;
}

// Winograd's scratchpad is kept for every piece that ran at once (ScratchLease). Past this size
// (3×3 convolutions over 256 channels take 17 to 23 MB) eight threads hold over 150 MB of them,
// and the direct algorithm ran those layers as fast, alone and with predictions side by side
// (whose scratchpads and transformed weights crowd each other out of the cache).
constexpr size_t kMostWinogradScratchBytes = size_t{16} << 20;

// 3×3 kernels at stride 1 may take Winograd's algorithm, which needs well under half the
// products of the direct one (at rounding within twice the direct one's) but works on blocked
// copies of the source and destination: it wins where enough channels pay for the copies.
bool winogradFits(const Shape& src, const Shape& dst, const SpatialGeometry& g, int64_t groups) {
  const std::vector<int64_t> ones = {1, 1};
  if (src.size() != 4 || groups != 1 || g.kernel != std::vector<int64_t>{3, 3} || g.strides != ones || g.dilations != ones) {
    return false;
  }
  return src[1] >= 16 && dst[1] >= 16;
}

// Winograd's primitive from `describe`, where oneDNN has one whose scratchpad fits the limit above.
template <typename Describe>
bool winogradWithinLimit(Describe describe, dnnl::convolution_forward::primitive_desc& pd) {
  try {
    pd = describe();
    return pd.scratchpad_desc().get_size() <= kMostWinogradScratchBytes;
  } catch (const dnnl::error&) {
    return false;
  }
}

dnnl::memory::desc anyLayout(const Shape& shape) {
  return dnnl::memory::desc(dnnl::memory::dims(shape.begin(), shape.end()), dnnl::memory::data_type::f32,
                            dnnl::memory::format_tag::any);
}

// Throws dnnl::error when oneDNN has no implementation; `splitChannels` false keeps one block,
// `onePiece` makes the whole convolution one piece. The input, residual and output lie in the
// layouts of the strides given.
std::shared_ptr<PreparedConv> prepareConv(const Shape& xShape, const Shape& yShape, const Tensor& w,
                                          const Tensor& bias, int64_t groups, const SpatialGeometry& g,
                                          const FusedEpilogue& epilogue, int threads, const Shape& sourceStrides,
                                          const Shape& residualStrides, const Shape& outputStrides, bool splitChannels,
                                          bool onePiece) {
  using dnnl::memory;
  Shape weightShape = w.shape();
  if (groups > 1) {
    weightShape[0] /= groups;
    weightShape.insert(weightShape.begin(), groups);
  }
  auto prepared = std::make_shared<PreparedConv>();
  const int64_t extent = (g.kernel[0] - 1) * g.dilations[0] + 1;
  // Rows of a kernel one row high need no halo, so they tile by single rows.
  const int64_t minimum = xShape.size() == 4 ? (extent == 1 ? 1 : 4) : 64;
  prepared->tiles = convTiles(xShape[2], yShape[2], extent, g.strides[0], g.padBefore[0], xShape[0], threads,
                              onePiece ? std::max<int64_t>(1, yShape[2]) : minimum);
  if (prepared->tiles.empty()) throw dnnl::error(dnnl_unimplemented, "a tile reads padding only");
  const int64_t tileItems = xShape[0] * static_cast<int64_t>(prepared->tiles.size());
  prepared->blocks = splitChannels && groups == 1 && !onePiece ? channelBlocks(yShape[1], tileItems, threads)
                                                  : std::vector<ChannelBlock>{{0, yShape[1]}};
  const bool split = prepared->blocks.size() > 1;
  const int64_t weightRow = elementCount(w.shape()) / std::max<int64_t>(1, w.shape()[0]);
  const Shape xStrides = channelsLastStrides(xShape), yStrides = channelsLastStrides(yShape);
  std::map<std::string, size_t> known;
  for (const ConvTile& tile : prepared->tiles) {
    for (size_t b = 0; b < prepared->blocks.size(); ++b) {
      const ChannelBlock& block = prepared->blocks[b];
      const int64_t width = block.c1 - block.c0;
      const std::string geometry = std::to_string(tile.o1 - tile.o0) + " " + std::to_string(tile.i1 - tile.i0) + " " +
                                   std::to_string(tile.padBefore) + " " + std::to_string(tile.padAfter) + " " +
                                   std::to_string(width);
      auto found = known.find(geometry);
      if (found != known.end()) {
        prepared->pieceOf.push_back(found->second);
        continue;
      }
      Shape src = xShape, dst = yShape;
      src[0] = dst[0] = 1;
      src[2] = tile.i1 - tile.i0;
      dst[2] = tile.o1 - tile.o0;
      dst[1] = width;
      Shape blockWeights = weightShape;
      blockWeights[0] = width;
      const memory::desc weights(dims(blockWeights), memory::data_type::f32, memory::format_tag::any);
      const memory::desc biasDesc = bias.empty() ? memory::desc() : describe({width}, {1});
      std::vector<int64_t> before = g.padBefore, after = g.padAfter;
      before[0] = tile.padBefore;
      after[0] = tile.padAfter;
      dnnl::primitive_attr attr;
      attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
      attr.set_post_ops(epilogue.postOps());
      const memory::desc srcPlain = describe(src, pieceStrides(xStrides, src));
      const memory::desc given = describe(src, pieceStrides(sourceStrides, src));
      const memory::desc output = describe(dst, pieceStrides(outputStrides, dst));
      auto describeConv = [&](dnnl::algorithm algorithm, const memory::desc& source, const memory::desc& destination) {
        const dnnl::convolution_forward::desc desc(dnnl::prop_kind::forward_inference, algorithm, source, weights, biasDesc,
                                                   destination, dims(g.strides), dims(g.dilations, 1), dims(before), dims(after));
        return dnnl::convolution_forward::primitive_desc(desc, attr, cpuEngine());
      };
      PreparedConv::Piece piece;
      dnnl::convolution_forward::primitive_desc pd;
      bool winograd = false;
      if (winogradFits(src, dst, g, groups)) {
        winograd = winogradWithinLimit(
            [&] { return describeConv(dnnl::algorithm::convolution_winograd, anyLayout(src), anyLayout(dst)); }, pd);
      }
      // A block of channels is no dense channels-last tensor, which the direct kernels want.
      piece.ownDestination = winograd || split || outputStrides != yStrides;
      prepared->winograd = prepared->winograd || winograd;
      if (!winograd) {
        const memory::desc dstPlain = describe(dst, pieceStrides(yStrides, dst));
        pd = describeConv(dnnl::algorithm::convolution_direct, srcPlain, split ? anyLayout(dst) : dstPlain);
      }
      if (split && isReference(pd)) throw dnnl::error(dnnl_unimplemented, "reference only");
      piece.copiedSource = winograd || sourceStrides != xStrides;
      if (piece.copiedSource) {
        piece.source = pd.src_desc();
        piece.toSource = reorderBetween(given, piece.source);
      }
      if (piece.ownDestination) {
        piece.destination = pd.dst_desc();
        piece.fromBlockedDestination = reorderBetween(piece.destination, output);
        if (epilogue.residual) {
          const memory::desc residual = describe(dst, pieceStrides(residualStrides, dst));
          piece.toBlockedDestination = reorderBetween(residual, piece.destination);
        }
      } else {
        prepared->allOwnDestinations = false;
      }
      piece.primitive = dnnl::convolution_forward(pd);
      piece.scratchpadBytes = pd.scratchpad_desc().get_size();
      // Weights of one block in one layout are packed once, whichever pieces use them.
      for (size_t ob = 0; ob < prepared->blocks.size(); ++ob) {
        const ChannelBlock& other = prepared->blocks[ob];
        if (other.c1 - other.c0 != width) {
          piece.weights.push_back(0);
          continue;
        }
        const memory plain = wrap(describe(blockWeights, denseStrides(blockWeights)), w.f32() + other.c0 * weightRow);
        size_t index = prepared->weights.size();
        for (size_t i = 0; i < prepared->weights.size(); ++i) {
          if (prepared->weightBlock[i] == ob && prepared->weights[i].get_desc() == pd.weights_desc()) index = i;
        }
        if (index == prepared->weights.size()) {
          prepared->weights.push_back(packedCopy(plain, pd.weights_desc()));
          prepared->weightBlock.push_back(ob);
        }
        piece.weights.push_back(index);
      }
      known.emplace(geometry, prepared->pieces.size());
      prepared->pieceOf.push_back(prepared->pieces.size());
      prepared->pieces.push_back(std::move(piece));
    }
  }
  if (!bias.empty()) {
    for (const ChannelBlock& block : prepared->blocks) {
      prepared->biases.push_back(channelBias(describe({block.c1 - block.c0}, {1}), bias, block.c1 - block.c0, block.c0));
    }
  }
  return prepared;
}

// Memory kept for the pieces of a loop chunk and lent to the next. Pages of its own, which go
// back to the system when it is let go (a heap would keep them).
class ScratchBlock {
 public:
  ScratchBlock() = default;
  ~ScratchBlock() { release(); }
  ScratchBlock(const ScratchBlock&) = delete;
  ScratchBlock& operator=(const ScratchBlock&) = delete;

  void* bytes(size_t count) {
    if (count > size_) {
      release();
      const size_t rounded = (count + 4095) / 4096 * 4096;
      void* block = ::mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (block == MAP_FAILED) throw std::bad_alloc();
      data_ = block;
      size_ = rounded;
    }
    return data_;
  }
  size_t size() const { return size_; }

 private:
  void release() {
    if (data_) ::munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
  }
  void* data_ = nullptr;
  size_t size_ = 0;
};

// Memory of `desc` over `holder` (resized to fit).
dnnl::memory blockMemory(const dnnl::memory::desc& desc, ScratchBlock& holder) {
  return wrap(desc, holder.bytes(desc.get_size()));
}

dnnl::memory scratchMemory(size_t bytes, ScratchBlock& holder) {
  return scratchpadOver(bytes, holder.bytes(std::max<size_t>(bytes, 1)));
}

// Scratch for the pieces of every convolution path: oneDNN's scratchpad and copies of a piece's
// source and destination in the primitive's layouts. A loop chunk borrows a set and gives it
// back, so the process keeps as many sets as chunks ran at once lately, not one per thread that
// ever ran a piece (Winograd's take up to 16 MB a set); taken from each prediction's working
// memory instead, they would be held once per concurrent prediction.
struct PieceScratch {
  ScratchBlock scratchpad, source, destination;
  // Loans of this set's size that went elsewhere while it was idle, since it was last lent.
  uint64_t passedOver = 0;
  const void* lastHolder = nullptr;  // the thread that gave it back last, whose cache may hold it
  size_t bytes() const { return scratchpad.size() + source.size() + destination.size(); }
};

// Lends the set the calling thread gave back last, else the idle set nearest above `wanted`
// bytes, else the largest (grown as its pieces ask), so small convolutions running beside large
// ones keep to small sets. An idle set passed over by kMostPassedOver loans it would have served
// (within twice its size) is let go: one prediction on every processor leaves more sets than
// predictions side by side, on one thread each, keep using, while loans far smaller than a set
// (other programs between batches) leave it be.
class ScratchLease {
 public:
  explicit ScratchLease(size_t wanted) {
    Idle& idle = Idle::shared();
    std::vector<std::unique_ptr<PieceScratch>> dropped;
    std::lock_guard<std::mutex> lock(idle.mutex);
    auto own = idle.sets.end(), best = idle.sets.end(), largest = idle.sets.end();
    for (auto it = idle.sets.begin(); it != idle.sets.end(); ++it) {
      const size_t bytes = (*it)->bytes();
      if ((*it)->lastHolder == &tHolder && bytes >= wanted) own = it;
      if (bytes >= wanted && (best == idle.sets.end() || bytes < (*best)->bytes())) best = it;
      if (largest == idle.sets.end() || bytes > (*largest)->bytes()) largest = it;
    }
    if (own != idle.sets.end()) best = own;
    if (best == idle.sets.end()) best = largest;
    if (best != idle.sets.end()) {
      held_ = std::move(*best);
      idle.sets.erase(best);
    }
    if (!held_) held_ = std::make_unique<PieceScratch>();
    held_->passedOver = 0;
    for (auto it = idle.sets.begin(); it != idle.sets.end();) {
      const size_t bytes = (*it)->bytes();
      if (bytes >= wanted && bytes / 2 <= wanted && ++(*it)->passedOver > kMostPassedOver) {
        dropped.push_back(std::move(*it));
        it = idle.sets.erase(it);
      } else {
        ++it;
      }
    }
  }
  ~ScratchLease() {
    Idle& idle = Idle::shared();
    const size_t bytes = held_->bytes();
    std::lock_guard<std::mutex> lock(idle.mutex);
    idle.largest = std::max(idle.largest, bytes);
    held_->lastHolder = &tHolder;
    idle.sets.push_back(std::move(held_));
  }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;

  PieceScratch& operator*() const { return *held_; }

  static size_t largest() {
    Idle& idle = Idle::shared();
    std::lock_guard<std::mutex> lock(idle.mutex);
    return idle.largest;
  }

 private:
  static constexpr uint64_t kMostPassedOver = 4096;
  static thread_local const char tHolder;
  // Never destroyed: pieces may run until the process ends.
  struct Idle {
    static Idle& shared() {
      static Idle* idle = new Idle();
      return *idle;
    }
    std::mutex mutex;
    std::vector<std::unique_ptr<PieceScratch>> sets;
    size_t largest = 0;
  };
  std::unique_ptr<PieceScratch> held_;
};

thread_local const char ScratchLease::tHolder = 0;

// The scratch the largest piece of `prepared` asks for.
size_t pieceScratchBytes(const PreparedConv& prepared) {
  size_t most = 0;
  for (const PreparedConv::Piece& piece : prepared.pieces) {
    most = std::max(most, piece.scratchpadBytes + piece.source.get_size() + piece.destination.get_size());
  }
  return most;
}

std::string shapeKey(const Shape& x, int threads, const Shape& sourceStrides, const Shape& residualStrides,
                     const Shape& outputStrides) {
  std::string key = shapeText(x) + " s" + shapeText(sourceStrides);
  if (!residualStrides.empty()) key.append(" r").append(shapeText(residualStrides));
  return key.append(" o").append(shapeText(outputStrides)).append(" ").append(std::to_string(threads));
}

// --- convolutions between blocks of channels ---
//
// A 2-D convolution whose readers are all convolutions leaves its output in blocks of 16
// channels when it runs Winograd's algorithm and the batch gives every thread two entries: the
// layout Winograd's convolutions read and write themselves, so chained ones copy neither their
// source, nor the residual, nor their output into it and back, and the batch's tensors pass
// through memory that many fewer times. The direct algorithm keeps the layout oneDNN prefers for
// it (channels-last here, faster than blocks), reading blocks through per-entry reorders. Each
// batch entry is one item.

struct BlockedConv : KernelCache::Entry {
  dnnl::convolution_forward primitive;
  dnnl::memory weights, bias;
  size_t scratchpadBytes = 0;
  dnnl::memory::desc source, destination;  // the primitive's own layouts, one batch entry
  bool blockedOutput = false;              // else the output is as the caller laid it out
  bool refused = false;                    // oneDNN has only its reference implementation
  // From the tensors' layouts into the primitive's and back, where they differ.
  std::optional<dnnl::reorder> fromX, fromResidual, toOutput;
};

// The convolution of one batch entry of `x` (plus `residual`) into `output`, or into blocks where
// `blocksAllowed` and the primitive writes them. Throws dnnl::error when oneDNN has only its
// reference implementation.
std::shared_ptr<BlockedConv> prepareBlockedConv(const dnnl::memory::desc& x, const dnnl::memory::desc* residual,
                                                const dnnl::memory::desc& output, bool blocksAllowed, const Tensor& w,
                                                const Tensor& bias, const SpatialGeometry& g, const FusedEpilogue& epilogue) {
  using dnnl::memory;
  auto prepared = std::make_shared<BlockedConv>();
  const memory::dims xDims = x.dims(), yDims = output.dims();
  const Shape xShape(xDims.begin(), xDims.end()), yShape(yDims.begin(), yDims.end());
  const memory::desc weights(dims(w.shape()), memory::data_type::f32, memory::format_tag::any);
  const memory::desc biasDesc = bias.empty() ? memory::desc() : describe({yShape[1]}, {1});
  dnnl::primitive_attr attr;
  attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
  attr.set_post_ops(epilogue.postOps());
  auto describeConv = [&](dnnl::algorithm algorithm, const memory::desc& source) {
    const dnnl::convolution_forward::desc desc(dnnl::prop_kind::forward_inference, algorithm, source, weights, biasDesc,
                                               anyLayout(yShape), dims(g.strides), dims(g.dilations, 1), dims(g.padBefore),
                                               dims(g.padAfter));
    return dnnl::convolution_forward::primitive_desc(desc, attr, cpuEngine());
  };
  dnnl::convolution_forward::primitive_desc pd;
  bool chosen = false;
  if (winogradFits(xShape, yShape, g, 1)) {
    chosen = winogradWithinLimit([&] { return describeConv(dnnl::algorithm::convolution_winograd, anyLayout(xShape)); }, pd);
  }
  // A source not in blocks is read as it lies where an optimised implementation takes it.
  const bool blockedSource = x == describeBlocked(xShape);
  if (!chosen && !blockedSource) {
    try {
      pd = describeConv(dnnl::algorithm::convolution_direct, x);
      chosen = !isReference(pd);
    } catch (const dnnl::error&) {
    }
  }
  if (!chosen) pd = describeConv(dnnl::algorithm::convolution_direct, anyLayout(xShape));
  if (isReference(pd)) throw dnnl::error(dnnl_unimplemented, "reference only");
  prepared->primitive = dnnl::convolution_forward(pd);
  prepared->scratchpadBytes = pd.scratchpad_desc().get_size();
  prepared->source = pd.src_desc();
  prepared->destination = pd.dst_desc();
  prepared->blockedOutput = blocksAllowed && yShape[1] % 16 == 0 && prepared->destination == describeBlocked(yShape);
  const memory::desc out = prepared->blockedOutput ? prepared->destination : output;
  if (x != prepared->source) prepared->fromX = reorderBetween(x, prepared->source);
  if (residual && *residual != prepared->destination) prepared->fromResidual = reorderBetween(*residual, prepared->destination);
  if (out != prepared->destination) prepared->toOutput = reorderBetween(prepared->destination, out);
  prepared->weights = packedCopy(wrap(describe(w.shape(), denseStrides(w.shape())), w.raw()), pd.weights_desc());
  if (!bias.empty()) prepared->bias = channelBias(biasDesc, bias, yShape[1]);
  return prepared;
}

std::string layoutKey(const Tensor& t) { return t.isChannelBlocked() ? "b" : shapeText(t.strides()); }

// Runs the convolution entry by entry in the layouts above; false when oneDNN has only its
// reference implementation for them (the caller then runs it on channels-last copies).
bool runBlockedConv(OpContext& c, const Tensor& x, const Tensor& w, const Tensor& bias, const SpatialGeometry& g,
                    const FusedEpilogue& epilogue, bool blocksAllowed) {
  const Shape& yShape = c.outputTypes()[0].shape;
  const Tensor* r = epilogue.residual;
  const bool clOut = epilogue.channelsLastOutput;
  Shape entry = yShape;
  entry[0] = 1;
  const Shape plainStrides = clOut ? channelsLastStrides(yShape) : denseStrides(yShape);
  const dnnl::memory::desc xDesc = describeEntry(x), plainDesc = describe(entry, pieceStrides(plainStrides, entry));
  const dnnl::memory::desc rDesc = r ? describeEntry(*r) : dnnl::memory::desc();
  const std::string key = "blocks " + shapeText(x.shape()) + " " + layoutKey(x) + (r ? " r" + layoutKey(*r) : "") +
                          (clOut ? " cl" : "") + (blocksAllowed ? " b" : "");
  // A refusal is kept too, so that later predictions do not ask oneDNN again.
  auto make = [&] {
    try {
      return prepareBlockedConv(xDesc, r ? &rDesc : nullptr, plainDesc, blocksAllowed, w, bias, g, epilogue);
    } catch (const dnnl::error&) {
      auto refused = std::make_shared<BlockedConv>();
      refused->refused = true;
      return refused;
    }
  };
  const std::shared_ptr<const BlockedConv> prepared = c.cache()->get<BlockedConv>(key, make);
  if (prepared->refused) return false;
  // The output: the residual's storage when nothing else holds it and it has the output's layout,
  // or is channels-last where the output is blocked: then each entry is rewritten in blocks once
  // its residual has been read.
  const bool blocked = prepared->blockedOutput;
  const bool inPlace = r && epilogue.residualInPlace && r->owner().use_count() == 1 && !r->sharesStorageWith(x) &&
                       (blocked ? r->isChannelBlocked() || isChannelsLast(*r) : clOut && isChannelsLast(*r));
  const bool relaid = inPlace && blocked && !r->isChannelBlocked();
  Tensor out = relaid    ? r->asChannelBlocked()
               : inPlace ? *r
               : blocked ? Tensor::channelBlocked(yShape)
               : clOut   ? channelsLastTensor(yShape)
                         : c.out(0);
  const dnnl::memory::desc outDesc = blocked ? prepared->destination : plainDesc;
  const int64_t xStep = entryFloats(x), outStep = entryFloats(out), rStep = r ? entryFloats(*r) : 0;
  const size_t entryBytes = prepared->destination.get_size();
  c.pool().parallelFor(x.shape()[0], 1, [&](int64_t begin, int64_t end) {
    const ScratchLease lease(prepared->scratchpadBytes + prepared->source.get_size() + prepared->destination.get_size());
    PieceScratch& scratch = *lease;
    for (int64_t n = begin; n < end; ++n) {
      const dnnl::memory given = wrap(xDesc, x.f32() + n * xStep);
      dnnl::memory source = given;
      if (prepared->fromX) {
        source = blockMemory(prepared->source, scratch.source);
        executePrimitive(*prepared->fromX, {{DNNL_ARG_FROM, given}, {DNNL_ARG_TO, source}});
      }
      const dnnl::memory written = wrap(outDesc, out.f32() + n * outStep);
      const bool copied = prepared->toOutput || relaid;
      const dnnl::memory target = copied ? blockMemory(prepared->destination, scratch.destination) : written;
      if (r) {
        const float* added = r->f32() + n * rStep;
        if (prepared->fromResidual) {
          executePrimitive(*prepared->fromResidual, {{DNNL_ARG_FROM, wrap(rDesc, added)}, {DNNL_ARG_TO, target}});
        } else if (!inPlace || prepared->toOutput) {
          std::memcpy(target.get_data_handle(), added, entryBytes);
        }
      }
      std::unordered_map<int, dnnl::memory> args = {{DNNL_ARG_SRC, source},
                                                    {DNNL_ARG_WEIGHTS, prepared->weights},
                                                    {DNNL_ARG_DST, target},
                                                    {DNNL_ARG_SCRATCHPAD, scratchMemory(prepared->scratchpadBytes, scratch.scratchpad)}};
      if (!bias.empty()) args.emplace(DNNL_ARG_BIAS, prepared->bias);
      executePrimitive(prepared->primitive, args);
      if (prepared->toOutput) executePrimitive(*prepared->toOutput, {{DNNL_ARG_FROM, target}, {DNNL_ARG_TO, written}});
      else if (relaid) std::memcpy(written.get_data_handle(), target.get_data_handle(), entryBytes);
    }
  });
  if (blocked || clOut || inPlace) c.setOutput(0, out);
  return true;
}

// A channels-last copy of a tensor held in blocks of channels, for the paths that take no blocks.
// Multiply-adds from which a convolution of few entries runs on an OpenMP team: below it (the
// depthwise and pointwise layers of a streaming encoder's chunk) pieces on the pool do as well,
// and a prediction made only of such layers leaves no team spinning after it.
constexpr int64_t kTeamProducts = int64_t{1} << 24;

Tensor withoutBlocks(const Tensor& t, ThreadPool& pool) {
  Tensor copy = channelsLastTensor(t.shape());
  reorderInto(t, copy, pool);
  return copy;
}

void runConv(OpContext& c) {
  Tensor x = c.in("x");
  Tensor w = asFloat(c.in("weight"));
  Tensor bias = c.has("bias") ? asFloat(c.in("bias")) : Tensor();
  FusedEpilogue epilogue = FusedEpilogue::of(c);
  const Shape& yShape = c.outputTypes()[0].shape;
  SpatialGeometry g = spatialGeometry(c, spatial(x.shape()), spatial(w.shape()));
  const int64_t groups = c.intArg("groups", 1);
  const int threads = c.pool().threads();
  // 2-D layers of fewer batch entries than threads: each entry runs as one primitive over the
  // thread's own OpenMP team, entry after entry, where it has work enough to keep a team busy.
  // 1-D layers (long signals, short rows of channels) ran slower so.
  const int64_t products = elementCount(yShape) * (elementCount(w.shape()) / std::max<int64_t>(1, w.shape()[0]));
  const int team = yShape.size() == 4 && x.shape()[0] < threads ? OpenMpTeam::sizeFor(c.pool(), products, kTeamProducts) : 1;
  const bool blockedInput = x.isChannelBlocked() || (epilogue.residual && epilogue.residual->isChannelBlocked());
  const bool floats = storageKind(c.outputTypes()[0].dataType) == StorageKind::f32;
  if (floats && groups == 1 && yShape.size() == 4 && c.cache() &&
      c.isConstant("weight")) {
    const bool blockedOutput = c.boolArg(fused::channelBlocks, false) && yShape[1] % 16 == 0 && x.shape()[0] >= 2 * threads;
    if ((blockedOutput || blockedInput) && runBlockedConv(c, x, w, bias, g, epilogue, blockedOutput)) return;
  }
  Tensor residualCopy;
  if (blockedInput) {
    if (x.isChannelBlocked()) x = withoutBlocks(x, c.pool());
    if (epilogue.residual && epilogue.residual->isChannelBlocked()) {
      residualCopy = withoutBlocks(*epilogue.residual, c.pool());
      epilogue.residual = &residualCopy;
    }
  }
  // The destination, channels-last: the output itself, the residual's storage, or scratch that
  // is reordered into a dense output. Where every piece works on blocked copies, they read the
  // residual and write the output in their own layouts instead, so neither is copied whole.
  const bool clOut = floats && epilogue.channelsLastOutput;
  const Tensor* r = epilogue.residual;
  // In place only when nothing else holds the residual's storage (no view, not the input).
  const bool inPlace = r && epilogue.residualInPlace && clOut && isChannelsLast(*r) && r->owner().use_count() == 1 &&
                       !r->sharesStorageWith(x);
  const Shape clStrides = channelsLastStrides(yShape);
  auto layoutOf = [](const Tensor& t) { return isChannelsLast(t) ? channelsLastStrides(t.shape()) : t.strides(); };
  // The pieces read their tiles of the input as it lies (copying each into the primitive's
  // layout), where it is floats with no broadcast axis; else it is copied channels-last whole.
  const bool tilesAsTheyLie = floats && x.storage() == StorageKind::f32 &&
                              std::none_of(x.strides().begin(), x.strides().end(), [](int64_t s) { return s <= 0; });
  const Shape sourceStrides = tilesAsTheyLie ? layoutOf(x) : channelsLastStrides(x.shape());
  std::shared_ptr<const PreparedConv> prepared;
  // The layouts the pieces read the residual from and write the output to.
  Shape residualStrides = r ? clStrides : Shape(), outputStrides = clStrides;
  auto prepare = [&] {
    auto attempt = [&](bool onePiece) {
      try {
        return prepareConv(x.shape(), yShape, w, bias, groups, g, epilogue, threads, sourceStrides, residualStrides,
                           outputStrides, true, onePiece);
      } catch (const dnnl::error&) {
        return prepareConv(x.shape(), yShape, w, bias, groups, g, epilogue, threads, sourceStrides, residualStrides,
                           outputStrides, false, onePiece);
      }
    };
    // One thread runs the convolution as one piece: with no other thread to balance, each more
    // piece only adds its primitive call, its copies and the halo it reads again. Not where that
    // piece takes Winograd's algorithm: on tiles, whose scratch is smaller, oneDNN takes a faster
    // kernel for it.
    auto make = [&] {
      if (team > 1) {
        const OpenMpTeam::Scope scope(team);
        return attempt(true);
      }
      if (threads == 1) {
        std::shared_ptr<PreparedConv> whole = attempt(true);
        if (!whole->winograd) return whole;
      }
      return attempt(false);
    };
    // Weights that are not constants change between calls, so nothing of them is kept.
    const std::string key = shapeKey(x.shape(), threads, sourceStrides, residualStrides, outputStrides) + (team > 1 ? " team" : "");
    prepared = c.cache() && c.isConstant("weight") ? c.cache()->get<PreparedConv>(key, make) : make();
  };
  bool ownLayouts = !inPlace && floats;
  try {
    if (ownLayouts) {
      if (r) residualStrides = layoutOf(*r);
      if (!clOut) outputStrides = denseStrides(yShape);
      prepare();
      ownLayouts = prepared->allOwnDestinations;
      if (!ownLayouts) {
        residualStrides = r ? clStrides : Shape();
        outputStrides = clStrides;
      }
    }
    if (!ownLayouts) prepare();
  } catch (const dnnl::error&) {
    Tensor& y = c.out(0);
    runConvByGemm(c, x, w, bias, y, g);
    epilogue.residualAndActivation(c, y);
    return;
  }
  Tensor dst;
  bool given = clOut, reordered = false;
  if (inPlace) {
    dst = *r;
  } else if (ownLayouts) {
    dst = clOut ? channelsLastTensor(yShape) : c.out(0);
  } else {
    if (clOut) {
      dst = channelsLastTensor(yShape);
    } else if (yShape[1] == 1) {
      dst = c.out(0);
    } else {
      dst = channelsLastTensor(yShape);
      reordered = true;
    }
    if (r) reorderInto(*r, dst, c.pool());
  }
  Tensor src = x;
  if (!tilesAsTheyLie && !isChannelsLast(x)) {
    src = channelsLastTensor(x.shape());
    reorderInto(x, src, c.pool());
  }
  // The residual as the pieces read it: its own storage, or the destination holding a copy.
  const float* residual = !r ? nullptr : ownLayouts ? r->f32() : dst.f32();
  // Items are (batch entry, tile, channel block) triples; each runs its primitive on one thread.
  const Shape& xStrides = sourceStrides;
  const int64_t tiles = static_cast<int64_t>(prepared->tiles.size());
  const int64_t blocks = static_cast<int64_t>(prepared->blocks.size());
  auto run = [&](int64_t begin, int64_t end) {
    const ScratchLease lease(pieceScratchBytes(*prepared));
    PieceScratch& scratch = *lease;
    for (int64_t item = begin; item < end; ++item) {
      const int64_t n = item / (tiles * blocks), t = item / blocks % tiles, b = item % blocks;
      const ConvTile& tile = prepared->tiles[static_cast<size_t>(t)];
      const ChannelBlock& block = prepared->blocks[static_cast<size_t>(b)];
      const PreparedConv::Piece& piece = prepared->pieces[prepared->pieceOf[static_cast<size_t>(t * blocks + b)]];
      Shape srcShape = x.shape(), dstShape = yShape;
      srcShape[0] = dstShape[0] = 1;
      srcShape[2] = tile.i1 - tile.i0;
      dstShape[2] = tile.o1 - tile.o0;
      dstShape[1] = block.c1 - block.c0;
      const float* in = src.f32() + n * xStrides[0] + tile.i0 * xStrides[2];
      float* out = dst.f32() + n * outputStrides[0] + tile.o0 * outputStrides[2] + block.c0 * outputStrides[1];
      dnnl::memory source = wrap(describe(srcShape, pieceStrides(xStrides, srcShape)), in);
      const dnnl::memory destination = wrap(describe(dstShape, pieceStrides(outputStrides, dstShape)), out);
      dnnl::memory target = destination;
      if (piece.copiedSource) {
        const dnnl::memory given = source;
        source = blockMemory(piece.source, scratch.source);
        executePrimitive(piece.toSource, {{DNNL_ARG_FROM, given}, {DNNL_ARG_TO, source}});
      }
      if (piece.ownDestination) {
        target = blockMemory(piece.destination, scratch.destination);
        if (r) {
          const float* from = residual + n * residualStrides[0] + tile.o0 * residualStrides[2] + block.c0 * residualStrides[1];
          const dnnl::memory added = wrap(describe(dstShape, pieceStrides(residualStrides, dstShape)), from);
          executePrimitive(piece.toBlockedDestination, {{DNNL_ARG_FROM, added}, {DNNL_ARG_TO, target}});
        }
      }
      std::unordered_map<int, dnnl::memory> args = {{DNNL_ARG_SRC, source},
                                                    {DNNL_ARG_WEIGHTS, prepared->weights[piece.weights[static_cast<size_t>(b)]]},
                                                    {DNNL_ARG_DST, target},
                                                    {DNNL_ARG_SCRATCHPAD, scratchMemory(piece.scratchpadBytes, scratch.scratchpad)}};
      if (!bias.empty()) args.emplace(DNNL_ARG_BIAS, prepared->biases[static_cast<size_t>(b)]);
      executePrimitive(piece.primitive, args);
      if (piece.ownDestination) executePrimitive(piece.fromBlockedDestination, {{DNNL_ARG_FROM, target}, {DNNL_ARG_TO, destination}});
    }
  };
  const int64_t items = x.shape()[0] * tiles * blocks;
  if (team > 1) {
    const OpenMpTeam::Scope scope(team);
    run(0, items);
  } else {
    c.pool().parallelFor(items, 1, run);
  }
  if (reordered) reorderInto(dst, c.out(0), c.pool());
  else if (given) c.setOutput(0, dst);
}

// --- conv_transpose ---

void inferConvTranspose(OpContext& c) {
  checkConvArguments(c);
  const Shape& x = c.shape("x");
  const Shape& w = c.shape("weight");
  const int64_t groups = c.intArg("groups", 1);
  if (x[1] >= 0 && x[1] != w[0]) c.fail("x channels do not match the weight's first dimension");
  const size_t s = x.size() - 2;
  std::vector<int64_t> strides = c.intsArg("strides").value_or(std::vector<int64_t>(s, 1));
  std::vector<int64_t> dil = c.intsArg("dilations").value_or(std::vector<int64_t>(s, 1));
  std::vector<int64_t> pad = c.intsArg("pad").value_or(std::vector<int64_t>(2 * s, 0));
  const std::string padType = c.stringArg("pad_type", "valid");
  if (groups < 1) c.fail("groups must be positive");
  if (strides.size() != s || dil.size() != s) c.fail("strides/dilations need one value per spatial dimension");
  if (padType == "custom" && pad.size() != 2 * s) c.fail("pad needs two values per spatial dimension");
  for (size_t i = 0; i < s; ++i) {
    if (strides[i] < 1 || dil[i] < 1) c.fail("strides and dilations must be positive");
    if (w[2 + i] < 1) c.fail("kernel sizes must be positive");
  }
  for (int64_t p : pad) {
    if (p < 0) c.fail("padding must not be negative");
  }
  Shape out = {x[0], w[1] < 0 ? -1 : multiplySizes(w[1], groups)};
  std::optional<std::vector<int64_t>> given = c.intsArg("output_shape");
  for (size_t i = 0; i < s; ++i) {
    const int64_t d = x[2 + i];
    const int64_t full = d < 1 ? 0 : addSizes(addSizes(multiplySizes(d - 1, strides[i]), multiplySizes(w[2 + i] - 1, dil[i])), 1);
    int64_t o = -1;
    if (given && given->size() >= s) {
      o = (*given)[given->size() - s + i];
    } else if (d < 0) {
      o = -1;
    } else if (padType == "valid") {
      o = full;
    } else if (padType == "custom") {
      o = full - pad[2 * i] - pad[2 * i + 1];
      if (o < 0) c.fail("the padding is larger than the output");
    } else if (padType == "same" || padType == "same_lower") {
      o = multiplySizes(d, strides[i]);
    } else {
      c.unsupported("pad_type '" + padType + "'");
    }
    out.push_back(o);
  }
  c.addOutput(c.dataType("x"), out);
}

// conv_transpose of one input shape as oneDNN's deconvolution, one batch entry per item, its
// weights packed once.
struct PreparedDeconv : KernelCache::Entry {
  dnnl::deconvolution_forward primitive;
  dnnl::memory weights, bias;
  dnnl::memory::desc source, destination;
  size_t scratchpadBytes = 0;
};

// Throws dnnl::error when oneDNN has no implementation (or only its reference loops).
std::shared_ptr<PreparedDeconv> prepareDeconv(const Shape& xShape, const Shape& xStrides, const Shape& yShape, const Tensor& w,
                                              const Tensor& bias, int64_t groups, const std::vector<int64_t>& strides,
                                              const std::vector<int64_t>& dilations, const std::vector<int64_t>& padBefore) {
  using dnnl::memory;
  const size_t s = xShape.size() - 2;
  const int64_t cinG = xShape[1] / groups, coutG = yShape[1] / groups;
  std::vector<int64_t> padAfter(s);
  for (size_t i = 0; i < s; ++i) {
    const int64_t full = (xShape[2 + i] - 1) * strides[i] + (w.shape()[2 + i] - 1) * dilations[i] + 1;
    padAfter[i] = full - yShape[2 + i] - padBefore[i];
    if (padAfter[i] < 0) throw dnnl::error(dnnl_unimplemented, "an output longer than the full one");
  }
  // Our weight is [in channels, out channels per group, kernel...]; oneDNN's deconvolution
  // reads [groups,] out per group, in per group, kernel..., which strides describe.
  Shape kernel(w.shape().begin() + 2, w.shape().end());
  const int64_t k = elementCount(kernel);
  Shape plainShape = {coutG, cinG}, plainStrides = {k, coutG * k};
  if (groups > 1) {
    plainShape.insert(plainShape.begin(), groups);
    plainStrides.insert(plainStrides.begin(), cinG * coutG * k);
  }
  const Shape kernelStrides = denseStrides(kernel);
  plainShape.insert(plainShape.end(), kernel.begin(), kernel.end());
  plainStrides.insert(plainStrides.end(), kernelStrides.begin(), kernelStrides.end());
  Shape src = xShape, dst = yShape;
  src[0] = dst[0] = 1;
  auto prepared = std::make_shared<PreparedDeconv>();
  prepared->source = describe(src, pieceStrides(xStrides, src));
  prepared->destination = describe(dst, denseStrides(dst));
  const memory::desc weights(dims(plainShape), memory::data_type::f32, memory::format_tag::any);
  const memory::desc biasDesc = bias.empty() ? memory::desc() : describe({yShape[1]}, {1});
  dnnl::primitive_attr attr;
  attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
  const dnnl::deconvolution_forward::desc desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::deconvolution_direct,
                                               prepared->source, weights, biasDesc, prepared->destination, dims(strides),
                                               dims(dilations, 1), dims(padBefore), dims(padAfter));
  const dnnl::deconvolution_forward::primitive_desc pd(desc, attr, cpuEngine());
  if (isReference(pd)) throw dnnl::error(dnnl_unimplemented, "reference loops only");
  prepared->primitive = dnnl::deconvolution_forward(pd);
  prepared->scratchpadBytes = pd.scratchpad_desc().get_size();
  prepared->weights = packedCopy(wrap(describe(plainShape, plainStrides), w.raw()), pd.weights_desc());
  if (!bias.empty()) prepared->bias = channelBias(biasDesc, bias, yShape[1]);
  return prepared;
}

// The deconvolution of `x` into y; false when oneDNN has no implementation for it.
bool runDeconv(OpContext& c, const Tensor& x, const Tensor& w, int64_t groups, const std::vector<int64_t>& strides,
               const std::vector<int64_t>& dilations, const std::vector<int64_t>& padBefore) {
  const Shape& yShape = c.outputTypes()[0].shape;
  Tensor bias = c.has("bias") ? asFloat(c.in("bias")) : Tensor();
  const Shape xStrides = isChannelsLast(x) ? channelsLastStrides(x.shape()) : x.strides();
  std::shared_ptr<const PreparedDeconv> prepared;
  try {
    auto make = [&] { return prepareDeconv(x.shape(), xStrides, yShape, w, bias, groups, strides, dilations, padBefore); };
    const std::string key = shapeText(x.shape()) + (isChannelsLast(x) ? " cl" : "");
    // Weights that are not constants change between calls, so nothing of them is kept.
    prepared = c.cache() && c.isConstant("weight") ? c.cache()->get<PreparedDeconv>(key, make) : make();
  } catch (const dnnl::error&) {
    return false;
  }
  Tensor& y = c.out(0);
  const int64_t yEntry = elementCount(yShape) / yShape[0];
  c.pool().parallelFor(x.shape()[0], 1, [&](int64_t begin, int64_t end) {
    ScratchFloats scratchpad;
    for (int64_t n = begin; n < end; ++n) {
      std::unordered_map<int, dnnl::memory> args = {{DNNL_ARG_SRC, wrap(prepared->source, x.f32() + n * xStrides[0])},
                                                    {DNNL_ARG_WEIGHTS, prepared->weights},
                                                    {DNNL_ARG_DST, wrap(prepared->destination, y.f32() + n * yEntry)},
                                                    {DNNL_ARG_SCRATCHPAD, scratchpadMemory(prepared->scratchpadBytes, scratchpad)}};
      if (!bias.empty()) args.emplace(DNNL_ARG_BIAS, prepared->bias);
      executePrimitive(prepared->primitive, args);
    }
  });
  return true;
}

void runConvTranspose(OpContext& c) {
  const Tensor& x = c.in("x");
  Tensor w = asFloat(c.in("weight"));
  const size_t s = x.rank() - 2;
  const int64_t groups = c.intArg("groups", 1);
  std::vector<int64_t> strides = c.intsArg("strides").value_or(std::vector<int64_t>(s, 1));
  std::vector<int64_t> dil = c.intsArg("dilations").value_or(std::vector<int64_t>(s, 1));
  std::vector<int64_t> pad = c.intsArg("pad").value_or(std::vector<int64_t>(2 * s, 0));
  const std::string padType = c.stringArg("pad_type", "valid");
  SpatialGeometry g;
  g.strides = strides;
  g.dilations = dil;
  g.padBefore.assign(s, 0);
  for (size_t i = 0; i < s; ++i) {
    const int64_t full = (x.shape()[2 + i] - 1) * strides[i] + (w.shape()[2 + i] - 1) * dil[i] + 1;
    const int64_t excess = std::max<int64_t>(0, full - c.outputTypes()[0].shape[2 + i]);
    if (padType == "custom") g.padBefore[i] = pad[2 * i];
    else if (padType == "same") g.padBefore[i] = excess / 2;
    else if (padType == "same_lower") g.padBefore[i] = excess - excess / 2;
  }
  if (storageKind(c.outputTypes()[0].dataType) == StorageKind::f32 && x.storage() == StorageKind::f32 &&
      runDeconv(c, x, w, groups, strides, dil, g.padBefore)) {
    return;
  }
  Tensor& y = c.outZeroed(0);  // col2im accumulates
  // In col2im terms the output is the "image" and x the "columns".
  ConvPlan p = convPlan(y.shape(), w.shape(), x.shape(), g, true, groups);
  const int64_t cinG = x.shape()[1] / groups, coutG = y.shape()[1] / groups;
  const int64_t kSize = coutG * p.k.h * p.k.w;
  const int64_t xPlane = p.out.h * p.out.w, yPlane = p.in.h * p.in.w;
  ThreadPool& pool = c.pool();
  useSingleThreadedBlas();
  pool.parallelFor(p.batch * groups, 1, [&](int64_t begin, int64_t end) {
    ScratchFloats col(kSize * xPlane);
    for (int64_t it = begin; it < end; ++it) {
      const int64_t n = it / groups, gi = it % groups;
      const float* src = x.f32() + (n * x.shape()[1] + gi * cinG) * xPlane;
      const float* wg = w.f32() + gi * cinG * kSize;
      gemmSerial(true, false, kSize, xPlane, cinG, 1.0f, wg, kSize, src, xPlane, 0.0f, col.data(), xPlane);
      float* dst = y.f32() + (n * y.shape()[1] + gi * coutG) * yPlane;
      col2im(col.data(), coutG, p.in, p.k, p.s, p.d, p.pb, p.out, dst);
    }
  });
  addBias(c, y, p.batch, y.shape()[1], yPlane);
}

}  // namespace

size_t largestConvolutionScratchBytes() { return ScratchLease::largest(); }

void registerConvolutionOps(OpRegistry& r) {
  r.add("conv", inferConv, runConv);
  r.add("conv_transpose", inferConvTranspose, runConvTranspose);
}

}  // namespace platform::mil
