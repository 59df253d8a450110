// OneDnn connects the kernels to oneDNN's CPU primitives: the process's engine, execution on the
// calling thread, memory descriptions of our tensors (dense or channels-last) and the epilogue the
// graph optimizer fused into a convolution, linear layer or normalisation. Primitives run
// single-threaded: kernels split their work into items for the shared pool, whose chunks no
// thread has to wait for, rather than into OpenMP teams whose barriers stall when any member is
// descheduled (and which ThreadSanitizer cannot follow); large convolutions of fewer entries
// than threads are the exception (OpenMpTeam.h). Include it only in kernel sources: it pulls in
// dnnl.hpp.
#pragma once

#include <oneapi/dnnl/dnnl.hpp>

#include <string>
#include <unordered_map>

#include "../FusedArguments.h"
#include "../OpContext.h"
#include "../Tensor.h"
#include "KernelSupport.h"

namespace platform::mil {

dnnl::engine& cpuEngine();

// Runs `primitive` on the calling thread alone.
void executePrimitive(const dnnl::primitive& primitive, const std::unordered_map<int, dnnl::memory>& args);

// A description of `t`'s fp32 memory with its own strides.
dnnl::memory::desc describe(const Tensor& t);
dnnl::memory::desc describe(const Shape& shape, const Shape& strides);
// Strides of a piece of one batch entry of a tensor with strides `full`: the same, but a batch
// stride that fits the piece, which oneDNN needs to see the layout (it is never stepped).
Shape pieceStrides(const Shape& full, const Shape& piece);
// [N, C, H, W] held in blocks of 16 channels (Tensor::channelBlocked).
dnnl::memory::desc describeBlocked(const Shape& shape);
// One batch entry of `t` in its layout, and the floats from one entry to the next.
dnnl::memory::desc describeEntry(const Tensor& t);
int64_t entryFloats(const Tensor& t);
// A memory object over `data` (not owned; read-only use is up to the caller).
dnnl::memory wrap(const dnnl::memory::desc& desc, const void* data);

// A reorder from memory laid out as `from` to memory laid out as `to`.
dnnl::reorder reorderBetween(const dnnl::memory::desc& from, const dnnl::memory::desc& to);
// A copy of `plain` (constant weights, say) in `layout`, which the memory returned owns.
dnnl::memory packedCopy(const dnnl::memory& plain, const dnnl::memory::desc& layout);
// The packed copy of constant weights `plain`, whose storage `owner` holds, shared with every
// program packing the same storage in the same layout (functions of one weight file share their
// decompressed weights). The handle keeps the copy alive; read-only. Without an owner, a copy of
// its own.
struct SharedPackedWeights {
  dnnl::memory packed;
  dnnl::memory::desc plainLayout;
  std::shared_ptr<void> owner;  // keeps the plain storage, and so its address, ours
};
std::shared_ptr<const SharedPackedWeights> sharedPackedCopy(const dnnl::memory& plain, const dnnl::memory::desc& layout,
                                                            const std::shared_ptr<void>& owner);
// Whether oneDNN made `pd` from its reference loops, which take any layout at a fraction of the
// speed of its optimised implementations.
bool isReference(const dnnl::primitive_desc_base& pd);

// A primitive's scratchpad of `bytes` over `data` (not owned).
dnnl::memory scratchpadOver(size_t bytes, void* data);
// A primitive's scratchpad of `bytes`, over `holder` (resized to fit; it owns the memory).
dnnl::memory scratchpadMemory(size_t bytes, ScratchFloats& holder);
// A bias memory of `channels` values from `bias` starting at channel `first`; `bias` holds one
// value per channel or one for all.
dnnl::memory channelBias(const dnnl::memory::desc& desc, const Tensor& bias, int64_t channels, int64_t first = 0);

// Copies `from` into `to` whatever their strides or blocks (same shape, fp32), in pieces on `pool`.
void reorderInto(const Tensor& from, Tensor& to, ThreadPool& pool);

// What the graph optimizer fused behind a conv or linear operation (an added residual, then an
// activation) or behind a normalisation (an activation), read from the internal arguments.
// Kernels apply it in oneDNN's post-ops or, on their own paths, with residualAndActivation and
// activate.
struct FusedEpilogue {
  std::string activation;  // empty: none; else relu, leaky_relu, abs, gelu, sigmoid or tanh
  float alpha = 0;         // leaky_relu's slope
  const Tensor* residual = nullptr;
  bool residualInPlace = false;     // the residual's storage may become the output
  bool channelsLastOutput = false;  // every reader takes a channels-last output

  static FusedEpilogue of(const OpContext& c);
  bool empty() const { return activation.empty() && !residual; }
  // The post-ops: a sum with what the destination holds (the residual), then the activation.
  dnnl::post_ops postOps() const;
  // Adds the residual to dense `y` and applies the activation, on the program's pool.
  void residualAndActivation(OpContext& c, Tensor& y) const;
  // Applies the activation alone to n values in place.
  void activate(float* v, size_t n) const;
};

}  // namespace platform::mil
