#pragma once

// The activation block of the quantized matrix kernels: d, then the sum of
// the block's unquantized values (both halves), then 32 signed quants.

#include "ggml-cuda-blocks.cuh"

namespace ggml_cuda {

// The bytes of ggml_blocks::block_q8_1, with d and s read as one pair.
struct block_q8_1 {
    half2 ds;
    int8_t qs[QK8_1];
};
static_assert(sizeof(block_q8_1) == sizeof(ggml_blocks::block_q8_1<half>), "wrong q8_1 block size");

} // namespace ggml_cuda
