#pragma once

// Index arithmetic the kernels share with host code (and its tests): each
// product is formed in 64 bits, so offsets past 2^31 elements or bytes come
// out right even where the operands are 32-bit.

#include "common.cuh"

#include <cstdint>

namespace ggml_cuda {

// The byte offset of logical element i of a tensor with extents ne0..ne2
// (the outermost extent follows from i) and byte strides nb0..nb3.
static __host__ __device__ __forceinline__ int64_t element_offset(const int64_t i, const int64_t ne0,
                                                                  const int64_t ne1, const int64_t ne2,
                                                                  const int64_t nb0, const int64_t nb1,
                                                                  const int64_t nb2, const int64_t nb3) {
    const int64_t i3 = i / (ne0 * ne1 * ne2);
    const int64_t i2 = (i - i3 * ne0 * ne1 * ne2) / (ne0 * ne1);
    const int64_t i1 = (i - i3 * ne0 * ne1 * ne2 - i2 * ne0 * ne1) / ne0;
    const int64_t i0 = i - i3 * ne0 * ne1 * ne2 - i2 * ne0 * ne1 - i1 * ne0;
    return i0 * nb0 + i1 * nb1 + i2 * nb2 + i3 * nb3;
}

// The element offset of row (i1, i2, i3) under element strides s1..s3.
static __host__ __device__ __forceinline__ int64_t row_offset(const int i1, const int i2, const int i3, const int s1,
                                                              const int s2, const int s3) {
    return (int64_t) i3 * s3 + (int64_t) i2 * s2 + (int64_t) i1 * s1;
}

} // namespace ggml_cuda
