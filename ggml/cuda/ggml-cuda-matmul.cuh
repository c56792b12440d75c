#pragma once

// The matrix products: the dispatch over the kernel families, the
// row-sliced driver that runs a per-slice product over the rows each device
// holds, the per-slice families it runs, and the expert products.

#include "ggml-cuda-context.cuh"

#include "ggml.h"

namespace ggml_cuda {

// A per-slice product: rows row_low .. row_high - 1 of src0 (at src0_dd_i)
// times src1_ncols columns of src1 (as floats at src1_ddf_i, as q8_1
// columns of src1_padded_col_size values at src1_ddq_i), into dst_dd_i,
// whose columns are ne0 floats apart on the context's device and
// row_high - row_low apart on any other. Queued on `stream`.
typedef void (*ggml_cuda_mul_mat_slice_fn)(ggml_backend_cuda_context & ctx, const ggml_tensor * src0,
                                           const ggml_tensor * src1, ggml_tensor * dst, const char * src0_dd_i,
                                           const float * src1_ddf_i, const char * src1_ddq_i, float * dst_dd_i,
                                           int64_t row_low, int64_t row_high, int64_t src1_ncols,
                                           int64_t src1_padded_col_size, cudaStream_t stream);

// Queues dst = src0 x src1 through `op` on every device that holds rows of
// src0 (only the context's device when src0 is not row-split), src1
// quantized to q8_1 first when asked; src1 and dst are on the context's
// device. dst is complete when the context's main stream gets there.
void ggml_cuda_op_mul_mat(ggml_backend_cuda_context & ctx, const ggml_tensor * src0, const ggml_tensor * src1,
                          ggml_tensor * dst, ggml_cuda_mul_mat_slice_fn op, bool convert_src1_to_q8_1);

// Copies rows i1_low .. i1_high - 1 of matrix (i2, i3) of src, densely
// packed, to dst; device to device on stream.
cudaError_t ggml_cuda_cpy_tensor_2d(void * dst, const ggml_tensor * src, int64_t i3, int64_t i2, int64_t i1_low,
                                    int64_t i1_high, cudaStream_t stream);

// The per-slice product through cuBLAS (F16 GEMM on cc 7.0 and up for whole
// slices of F16 or quantized weights at default precision, F32 GEMM
// otherwise).
void ggml_cuda_op_mul_mat_cublas(ggml_backend_cuda_context & ctx, const ggml_tensor * src0, const ggml_tensor * src1,
                                 ggml_tensor * dst, const char * src0_dd_i, const float * src1_ddf_i,
                                 const char * src1_ddq_i, float * dst_dd_i, int64_t row_low, int64_t row_high,
                                 int64_t src1_ncols, int64_t src1_padded_col_size, cudaStream_t stream);

// A whole MUL_MAT of an F16 weight with several matrices (src1 F16, or F32
// laid out as a permutation of dense memory) as one batched GEMM on the
// context's main stream; F16 results unless the node asks for F32
// precision.
void ggml_cuda_mul_mat_batched_cublas(ggml_backend_cuda_context & ctx, const ggml_tensor * src0,
                                      const ggml_tensor * src1, ggml_tensor * dst);

// One column of an F16 weight, read in place: both operands permuted
// (dims 1 and 2 swapped), or a strided, unpermuted weight. Queued on the
// main stream.
void ggml_cuda_mul_mat_vec_p021(ggml_backend_cuda_context & ctx, const ggml_tensor * src0, const ggml_tensor * src1,
                                ggml_tensor * dst);
void ggml_cuda_mul_mat_vec_nc(ggml_backend_cuda_context & ctx, const ggml_tensor * src0, const ggml_tensor * src1,
                              ggml_tensor * dst);

// The ways a product can be computed, as the dispatch chooses them.
enum class ggml_cuda_mul_mat_way {
    vec_p021,       // permuted F16 weight and activations, one column
    vec_nc,         // non-contiguous F16 weight, one column
    batched_cublas, // F16 weight, several matrices
    dmmv,           // one column, dequantized on the fly
    mmvq,           // 1 to 8 columns, quantized weight
    mmq,            // quantized matrix-matrix kernels
    cublas,         // everything else, per slice
};

// What the choice depends on besides the operands' types and layouts.
struct ggml_cuda_mul_mat_setting {
    bool split;     // src0 is in a row-split buffer
    int min_cc;     // smallest compute capability of the devices that take part
    bool any_cc610; // one of them is exactly 6.1
    bool mmq_flag;  // ggml_cuda_set_mul_mat_q
};

// The setting of a product on the context's devices.
ggml_cuda_mul_mat_setting ggml_cuda_mul_mat_setting_of(const ggml_backend_cuda_context & ctx, const ggml_tensor * src0);

ggml_cuda_mul_mat_way ggml_cuda_mul_mat_choice(const ggml_tensor * src0, const ggml_tensor * src1,
                                               const ggml_tensor * dst, const ggml_cuda_mul_mat_setting & setting);

// The block types of the quantized matrix-matrix kernels.
bool ggml_cuda_supports_mmq(ggml_type type);

// Whether this build runs the chosen way for these operands (the support
// query refuses the others, so that the CPU computes them).
bool ggml_cuda_mul_mat_way_supported(ggml_cuda_mul_mat_way way, const ggml_tensor * src0, const ggml_tensor * src1);

// Computes a MUL_MAT node the way the choice says.
void ggml_cuda_mul_mat_dispatch(ggml_backend_cuda_context & ctx, const ggml_tensor * src0, const ggml_tensor * src1,
                                ggml_tensor * dst);

// Computes a MUL_MAT_ID node (experts dst->src[0], activations src[1], I32
// expert ids src[2]); waits once for the main stream to read the ids.
void ggml_cuda_mul_mat_id(ggml_backend_cuda_context & ctx, ggml_tensor * dst);

// Whether every product MUL_MAT_ID may run for the node is one this build
// has.
bool ggml_cuda_mul_mat_id_supported(const ggml_backend_cuda_context & ctx, const ggml_tensor * op);

} // namespace ggml_cuda
