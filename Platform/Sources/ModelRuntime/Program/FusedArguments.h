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

}  // namespace platform::mil::fused
