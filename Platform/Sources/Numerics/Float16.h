// Conversions between IEEE binary16 ("half") and binary32 values. A half is carried as its
// 16 raw bits in a std::uint16_t, which is how Float16 model arrays store their elements.
//
// Both directions are exact in the IEEE sense: widening is lossless and keeps signed zero,
// subnormals, infinities and NaN payloads (a signalling NaN comes back quiet); narrowing rounds
// to nearest, ties to even, overflows to infinity and underflows through the half subnormals
// to signed zero.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// float16ToFloat32 widens one half given by its bits.
float float16ToFloat32(std::uint16_t bits);

// float32ToFloat16 rounds one float to the nearest half and returns its bits.
std::uint16_t float32ToFloat16(float value);

// The bulk conversions use the F16C instructions where the processor has them; results are
// those of the single-value functions.
// vImageConvert_Planar16FtoPlanarF widens `count` consecutive halves into `destination`.
void vImageConvert_Planar16FtoPlanarF(const std::uint16_t* source, float* destination,
                                      std::size_t count);

// vImageConvert_PlanarFtoPlanar16F rounds `count` consecutive floats into `destination`.
void vImageConvert_PlanarFtoPlanar16F(const float* source, std::uint16_t* destination,
                                      std::size_t count);

}  // namespace platform
