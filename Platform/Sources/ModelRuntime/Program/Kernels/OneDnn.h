// OneDnn connects the kernels to oneDNN's CPU primitives: the process's engine, execution with a
// team size that shares the processors among the predictions running at once, memory
// descriptions of our tensors (dense or channels-last) and the epilogue the graph optimizer fused
// into a convolution or linear layer. Include it only in kernel sources: it pulls in dnnl.hpp.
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

// Runs `primitive` on the calling thread with an OpenMP team of at most `threads` (the
// program's intra-op threads), fewer while other predictions run, so that all of them together
// use about one thread per processor.
void executePrimitive(const dnnl::primitive& primitive, const std::unordered_map<int, dnnl::memory>& args,
                      int threads);

// A description of `t`'s fp32 memory with its own strides.
dnnl::memory::desc describe(const Tensor& t);
dnnl::memory::desc describe(const Shape& shape, const Shape& strides);
// A memory object over `data` (not owned; read-only use is up to the caller).
dnnl::memory wrap(const dnnl::memory::desc& desc, const void* data);

// A primitive's scratchpad of `bytes`, over `holder` (resized to fit; it owns the memory).
dnnl::memory scratchpadMemory(size_t bytes, ScratchFloats& holder);
// A bias memory of `channels` values from `bias`, which holds one value per channel or one for all.
dnnl::memory channelBias(const dnnl::memory::desc& desc, const Tensor& bias, int64_t channels);

// Copies `from` into `to` whatever their strides (same shape, fp32), on up to `threads`.
void reorderInto(const Tensor& from, Tensor& to, int threads);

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
