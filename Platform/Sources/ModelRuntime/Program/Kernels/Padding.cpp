/*
 * Works out the padding and output size of a sliding window, one spatial dimension at a time.
 * Strides and dilations default to 1 and padding to 0; the pad type then selects given, computed
 * or no padding, and invalid arguments are reported through the context.
 */
#include "Padding.h"

#include "KernelSupport.h"

namespace platform::mil {

SpatialGeometry spatialGeometry(const OpContext& c, const std::vector<int64_t>& input,
                                const std::vector<int64_t>& kernel, bool ceilMode) {
  const size_t s = input.size();
  SpatialGeometry g;
  g.kernel = kernel;
  g.strides = c.intsArg("strides").value_or(std::vector<int64_t>(s, 1));
  g.dilations = c.intsArg("dilations").value_or(std::vector<int64_t>(s, 1));
  if (g.strides.size() != s || g.dilations.size() != s) c.fail("strides/dilations need one value per spatial dimension");
  const std::string padType = c.stringArg("pad_type", "valid");
  std::vector<int64_t> pad = c.intsArg("pad").value_or(std::vector<int64_t>(2 * s, 0));
  g.padBefore.assign(s, 0);
  g.padAfter.assign(s, 0);
  g.output.assign(s, -1);
  for (size_t i = 0; i < s; ++i) {
    if (g.strides[i] < 1 || g.dilations[i] < 1) c.fail("strides and dilations must be positive");
    if (kernel[i] < 1) c.fail("kernel sizes must be positive");
    // Input positions a dilated kernel spans: kernel 3 with dilation 2 covers 5.
    const int64_t extent = addSizes(multiplySizes(kernel[i] - 1, g.dilations[i]), 1);
    if (padType == "custom") {
      if (pad.size() != 2 * s) c.fail("pad needs two values per spatial dimension");
      if (pad[2 * i] < 0 || pad[2 * i + 1] < 0) c.fail("padding must not be negative");
      g.padBefore[i] = pad[2 * i];
      g.padAfter[i] = pad[2 * i + 1];
    } else if (padType == "same" || padType == "same_lower") {
      if (input[i] < 0) continue;
      const int64_t out = input[i] / g.strides[i] + (input[i] % g.strides[i] ? 1 : 0);
      // Padding that makes the last window fit. Input 10, stride 2 and extent 3 give 5 outputs and
      // 8 + 3 - 10 = 1; "same" puts the odd element after the input, "same_lower" before it.
      const int64_t total = std::max<int64_t>(0, addSizes(multiplySizes(std::max<int64_t>(out - 1, 0), g.strides[i]), extent) - input[i]);
      const int64_t small = total / 2;
      g.padBefore[i] = padType == "same" ? small : total - small;
      g.padAfter[i] = total - g.padBefore[i];
      g.output[i] = out;
      continue;
    } else if (padType != "valid") {
      c.unsupported("pad_type '" + padType + "'");
    }
    // An unknown size keeps its output of -1, though its arguments have been checked.
    if (input[i] < 0) continue;
    const int64_t span = addSizes(addSizes(input[i], g.padBefore[i]), g.padAfter[i]) - extent;
    if (span < 0) c.fail("the kernel is larger than the padded input");
    if (ceilMode) {
      int64_t out = span / g.strides[i] + (span % g.strides[i] ? 1 : 0) + 1;
      // Drops a last window that would start beyond the input and its leading padding. Input 3,
      // kernel 1 and stride 3 round up to 2 outputs, but the second would start at 3, so 1
      // remains.
      if ((out - 1) * g.strides[i] >= input[i] + g.padBefore[i]) --out;
      g.output[i] = out;
    } else {
      g.output[i] = span / g.strides[i] + 1;
    }
  }
  return g;
}

}  // namespace platform::mil
