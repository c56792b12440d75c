#pragma once

// The activation block of the quantized matrix kernels: d, then the sum of
// the block's unquantized values (both halves), then 32 signed quants.

#include "ggml-cuda-blocks.cuh"

#ifndef QK8_1
#define QK8_1 32
#endif

namespace ggml_cuda {

struct block_q8_1 {
    half2 ds;
    int8_t qs[QK8_1];
};
static_assert(sizeof(block_q8_1) == 36, "wrong q8_1 block size");

} // namespace ggml_cuda
