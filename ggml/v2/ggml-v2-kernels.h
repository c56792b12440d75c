#pragma once

// The CPU kernels of the second generation, called by the forward
// dispatcher for one phase of one node. Every kernel tests its operand
// type in every phase ("false" for a type it does not handle), makes its
// shape checks in every phase or in COMPUTE only as its operation requires,
// works in COMPUTE and returns at once in INIT and FINALIZE. Work is split
// by params->ith / params->nth over rows: one task, interleaved rows, or
// blocks of ceil(rows / tasks) rows; each task writes only its own rows.

#include "ggml-v2-impl.h"

namespace ggml_v2 {

using params_t = ggml_v2_compute_params;

// <x, y> over n values (0 for n = 0), for the matrix products, the fused
// attention and the convolutions (ggml-v2-vec.cpp).
void vec_dot_f32(int n, float * s, const float * x, const float * y);
void vec_dot_f16(int n, float * s, const ggml_v2_fp16_t * x, const ggml_v2_fp16_t * y);

// Element-wise, activation, reduction, tiling, diagonal and caller-function
// kernels (ggml-v2-elementwise.cpp, ggml-v2-reduce.cpp).
void compute_forward_sub(const params_t * params, const tensor * src0, const tensor * src1, tensor * dst);
void compute_forward_mul(const params_t * params, const tensor * src0, const tensor * src1, tensor * dst);
void compute_forward_div(const params_t * params, const tensor * src0, const tensor * src1, tensor * dst);
void compute_forward_sqr(const params_t * params, const tensor * src0, tensor * dst);
void compute_forward_sqrt(const params_t * params, const tensor * src0, tensor * dst);
void compute_forward_log(const params_t * params, const tensor * src0, tensor * dst);
void compute_forward_abs(const params_t * params, const tensor * src0, tensor * dst);
void compute_forward_sgn(const params_t * params, const tensor * src0, tensor * dst);
void compute_forward_neg(const params_t * params, const tensor * src0, tensor * dst);
void compute_forward_step(const params_t * params, const tensor * src0, tensor * dst);
void compute_forward_relu(const params_t * params, const tensor * src0, tensor * dst);
void compute_forward_gelu(const params_t * params, const tensor * src0, tensor * dst);
void compute_forward_silu(const params_t * params, const tensor * src0, tensor * dst);
void compute_forward_silu_back(const params_t * params, const tensor * src0, const tensor * grad, tensor * dst);
void compute_forward_scale(const params_t * params, const tensor * src0, const tensor * src1, tensor * dst);
void compute_forward_sum(const params_t * params, const tensor * src0, tensor * dst);
void compute_forward_sum_rows(const params_t * params, const tensor * src0, tensor * dst);
void compute_forward_mean(const params_t * params, const tensor * src0, tensor * dst);
void compute_forward_repeat(const params_t * params, const tensor * src0, tensor * dst);
void compute_forward_diag(const params_t * params, const tensor * src0, tensor * dst);
void compute_forward_map_unary(const params_t * params, const tensor * src0, tensor * dst,
                               ggml_v2_unary_op_f32_t fun);
void compute_forward_map_binary(const params_t * params, const tensor * src0, const tensor * src1, tensor * dst,
                                ggml_v2_binary_op_f32_t fun);

// Normalisation, masking and soft-max (ggml-v2-norm.cpp); the mask writes
// value above the causal diagonal of each matrix, after an INIT copy of
// src0 when the node is not in place.
void compute_forward_norm(const params_t * params, const tensor * src0, tensor * dst);
void compute_forward_rms_norm(const params_t * params, const tensor * src0, tensor * dst);
void compute_forward_rms_norm_back(const params_t * params, const tensor * src0, const tensor * src1, tensor * dst);
void compute_forward_diag_mask(const params_t * params, const tensor * src0, const tensor * src1, tensor * dst,
                               float value);
void compute_forward_soft_max(const params_t * params, const tensor * src0, tensor * dst);

// The matrix product (ggml-v2-mul-mat.cpp): F32, F16 or block-type src0
// rows against F32 src1 rows, or the whole product to the GPU offload when
// it accepts the operands.
void compute_forward_mul_mat(const params_t * params, const tensor * src0, const tensor * src1, tensor * dst);

} // namespace ggml_v2
