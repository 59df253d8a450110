// Single-precision vector operations in the style the toolkit's signal code is written in:
// every vector is a pointer plus a stride in elements (1 for consecutive elements, negative
// strides are not supported) and every operation takes its length last. Input and output may be
// the same vector when their strides are equal. Arithmetic is plain IEEE single precision in
// index order, with no fused multiply-add, so results are reproducible to the bit.
#pragma once

#include <cstddef>

namespace platform {

// vDSP_vclr sets n elements of c to zero.
void vDSP_vclr(float* c, std::ptrdiff_t strideC, std::size_t n);

// vDSP_mmov copies a block of `rows` × `columns` elements between two row-major matrices whose
// rows are `columnsA` and `columnsC` elements apart. The blocks must not overlap.
void vDSP_mmov(const float* a, float* c, std::size_t columns, std::size_t rows,
               std::size_t columnsA, std::size_t columnsC);

// vDSP_dotpr returns Σ a[i] × b[i] (0 for n = 0).
float vDSP_dotpr(const float* a, std::ptrdiff_t strideA, const float* b, std::ptrdiff_t strideB,
                 std::size_t n);

// vDSP_vsmul: c[i] = a[i] × scalar.
void vDSP_vsmul(const float* a, std::ptrdiff_t strideA, float scalar, float* c,
                std::ptrdiff_t strideC, std::size_t n);

// vDSP_vsadd: c[i] = a[i] + scalar.
void vDSP_vsadd(const float* a, std::ptrdiff_t strideA, float scalar, float* c,
                std::ptrdiff_t strideC, std::size_t n);

// vDSP_vsma: d[i] = a[i] × scalar + c[i], the product rounded before the addition.
void vDSP_vsma(const float* a, std::ptrdiff_t strideA, float scalar, const float* c,
               std::ptrdiff_t strideC, float* d, std::ptrdiff_t strideD, std::size_t n);

// vDSP_vmul: c[i] = a[i] × b[i].
void vDSP_vmul(const float* a, std::ptrdiff_t strideA, const float* b, std::ptrdiff_t strideB,
               float* c, std::ptrdiff_t strideC, std::size_t n);

// vDSP_vadd: c[i] = a[i] + b[i].
void vDSP_vadd(const float* a, std::ptrdiff_t strideA, const float* b, std::ptrdiff_t strideB,
               float* c, std::ptrdiff_t strideC, std::size_t n);

// vDSP_vmma: e[i] = a[i] × b[i] + c[i] × d[i], each product rounded before the addition.
void vDSP_vmma(const float* a, std::ptrdiff_t strideA, const float* b, std::ptrdiff_t strideB,
               const float* c, std::ptrdiff_t strideC, const float* d, std::ptrdiff_t strideD,
               float* e, std::ptrdiff_t strideE, std::size_t n);

// vDSP_vsmsa: d[i] = a[i] × b + c, the product rounded before the addition.
void vDSP_vsmsa(const float* a, std::ptrdiff_t strideA, float b, float c, float* d,
                std::ptrdiff_t strideD, std::size_t n);

// vDSP_vthr: c[i] = a[i] when a[i] ≥ threshold, else threshold (so a NaN becomes threshold).
void vDSP_vthr(const float* a, std::ptrdiff_t strideA, float threshold, float* c,
               std::ptrdiff_t strideC, std::size_t n);

// vDSP_vsq: c[i] = a[i]².
void vDSP_vsq(const float* a, std::ptrdiff_t strideA, float* c, std::ptrdiff_t strideC,
              std::size_t n);

// vDSP_sve returns Σ a[i] (0 for n = 0).
float vDSP_sve(const float* a, std::ptrdiff_t strideA, std::size_t n);

// vDSP_svesq returns Σ a[i]² (0 for n = 0).
float vDSP_svesq(const float* a, std::ptrdiff_t strideA, std::size_t n);

// vDSP_rmsqv returns √(Σ a[i]² / n), or 0 for n = 0.
float vDSP_rmsqv(const float* a, std::ptrdiff_t strideA, std::size_t n);

// The largest element of a vector and the (element, not memory) index where it first occurs.
struct MaximumWithIndex {
  float value;
  std::size_t index;
};

// vDSP_maxvi finds the largest element; on equal maxima the lowest index wins. NaN elements
// never win. An empty vector, or one of NaN only, gives −infinity at index 0.
MaximumWithIndex vDSP_maxvi(const float* a, std::ptrdiff_t strideA, std::size_t n);

// vDSP_mmul: C (m × n) = A (m × p) · B (p × n), all row-major with the given element strides
// between consecutive elements of a row.
void vDSP_mmul(const float* a, std::ptrdiff_t strideA, const float* b, std::ptrdiff_t strideB,
               float* c, std::ptrdiff_t strideC, std::size_t m, std::size_t n, std::size_t p);

}  // namespace platform
