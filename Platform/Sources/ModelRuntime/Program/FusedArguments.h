// The internal arguments by which the graph optimizer hands a kernel what it fused behind an
// operation. No program can spell them: '#' is not an identifier character.
#pragma once

namespace platform::mil::fused {

// A tensor added to the output before the activation (the other operand of an add).
inline constexpr const char* residual = "#residual";
// The residual's storage may become the output: nothing else reads it afterwards.
inline constexpr const char* residualInPlace = "#residual_in_place";
// relu, leaky_relu, abs, gelu (the exact form), sigmoid or tanh, applied last.
inline constexpr const char* activation = "#activation";
// leaky_relu's slope.
inline constexpr const char* alpha = "#alpha";
// Every reader takes the output laid out channels-last.
inline constexpr const char* channelsLast = "#channels_last";
// Every reader is a convolution (reading it as input or residual), which also takes a 2-D output
// held in blocks of channels (Tensor::channelBlocked).
inline constexpr const char* channelBlocks = "#channel_blocks";
// scaled_dot_product_attention's query, key, value or output is held [batch, L, heads, E]: the
// transpose of axes 1 and 2 between it and its [batch, heads, L, E] form is left to the kernel,
// which reads and writes the heads in place.
inline constexpr const char* queryHeadsInner = "#query_heads_inner";
inline constexpr const char* keyHeadsInner = "#key_heads_inner";
inline constexpr const char* valueHeadsInner = "#value_heads_inner";
inline constexpr const char* outputHeadsInner = "#output_heads_inner";

}  // namespace platform::mil::fused
