#pragma once

// The exported entry points of the second generation's GPU offload in the
// shuffled block layout (built with LANTERN_CUDA or the shim); their names
// say "legacy" for that layout.

#include "common.cuh"

#include "ggml-v2.h"

#include <stddef.h>

extern "C" {

// Starts the shuffled twin once; without a device it prints the failed call
// and stays unusable.
GGML_V2_API void ggml_v2_init_cublas_legacy(void);
// dst = src0 x src1 on the GPU with shuffled-layout weights; returns when dst
// holds the result.
GGML_V2_API void ggml_v2_cuda_mul_mat_legacy(const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1,
                                             struct ggml_v2_tensor * dst, void * wdata, size_t wsize);
// The whole 16-value q4_3 blocks of the k values at vx as floats into y,
// queued on stream.
GGML_V2_API void dequantize_row_q4_3_cuda(const void * vx, float * y, int k, cudaStream_t stream);

}
