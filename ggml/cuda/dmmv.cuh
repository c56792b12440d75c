#pragma once

// The dequantize-mul-mat-vec products: one F32 column times an F16 or
// quantized weight slice (F16, q4_0, q4_1, q5_0, q5_1, q8_0 with rows of a
// multiple of 32 values; q2_K to q6_K with rows of a multiple of 256).

#include "ggml-cuda-context.cuh"

#include "ggml.h"

namespace ggml_cuda {

// The per-slice product in the driver's form; reads src1_ddf_i (one column
// of ne00 floats) and writes row_high - row_low floats at dst_dd_i.
void ggml_cuda_op_dequantize_mul_mat_vec(ggml_backend_cuda_context & ctx, const ggml_tensor * src0,
                                         const ggml_tensor * src1, ggml_tensor * dst, const char * src0_dd_i,
                                         const float * src1_ddf_i, const char * src1_ddq_i, float * dst_dd_i,
                                         int64_t row_low, int64_t row_high, int64_t src1_ncols,
                                         int64_t src1_padded_col_size, cudaStream_t stream);

// Whether the per-slice product has a kernel for src0's type.
bool ggml_cuda_dmmv_supports_type(ggml_type type);

// Queues dst[r] = row r of the nrows x ncols weight at vx (of `type`, one
// the per-slice product supports; rows of a multiple of 32 values, of 256
// for the k-quants) times the F32 column y: one warp per row, two rows per
// thread block for q2_K.
void ggml_cuda_dmmv_launch(ggml_type type, const void * vx, const float * y, float * dst, int ncols, int nrows,
                           cudaStream_t stream);

} // namespace ggml_cuda
