// ItemwisePrefix is the run of a function's leading operations that treat each entry of the
// first axis of one parameter on its own (convolutions, pools, per-item normalisations,
// element-wise operations with constants). The executor runs it in slices of the batch when the
// whole batch's intermediates would be large, so a batch graph holds one slice's intermediates
// at a time (a 32-window segmentation front end computes 160 MB at once otherwise) while the rest
// still sees the whole batch; with threads to spare, as many single entries side by side.
//
// Only one-dimensional stacks ([n, channels, time]) are sliced: on two-dimensional ones, whose
// deep layers work on small planes, the kernels lose more on a few entries than the memory is
// worth (a ResNet34-style batch of 32 ran 12 % slower in slices).
#pragma once

#include <cstdint>

namespace platform::mil {

struct FunctionGraph;
class Tensor;
class ThreadPool;

struct ItemwisePrefix {
  int end = 0;         // operations [0, end) form the run; 0: the function has none
  int parameter = -1;  // the value (a parameter) whose first axis the run slices
  int result = -1;     // the one value of the run that later operations read or the function returns

  // The longest such run of `graph` that leaves a single value.
  static ItemwisePrefix find(const FunctionGraph& graph);

  // The bytes one entry of `input` (the parameter's value) takes in the run's largest operation
  // (its computed inputs and outputs); 0 where the run is empty or the sizes cannot be told
  // before running.
  int64_t entryBytes(const FunctionGraph& graph, const Tensor& input, ThreadPool& pool) const;
  // Entries per slice of a batch whose entries take `entryBytes` (above), so that one slice's
  // largest operation takes about kSliceBytes; the whole batch when it fits or the sizes are not
  // known.
  static int64_t itemsPerSlice(int64_t batch, int64_t entryBytes);

  static constexpr int64_t kSliceBytes = int64_t{32} << 20;
};

}  // namespace platform::mil
