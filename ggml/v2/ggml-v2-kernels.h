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

// The dispatcher's type rule for the kernels the generations share: a type
// the kernel does not take stops with "false".
inline bool kernel_takes(ggml_v2_type, bool taken) {
    if (!taken) {
        GGML_V2_ASSERT(false);
    }
    return true;
}

// Element (i0, i1, i2, i3) of t, the offset formed in 64 bits.
inline char * element_at(const tensor * t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    return (char *) t->data + i0 * (int64_t) t->nb[0] + i1 * (int64_t) t->nb[1] + i2 * (int64_t) t->nb[2] +
           i3 * (int64_t) t->nb[3];
}

// One F32 or F16 value of t at p, as a float; stored with round to nearest
// even for F16.
inline float load_value(const tensor * t, const char * p) {
    return t->type == GGML_V2_TYPE_F16 ? fp16_to_fp32(*(const ggml_v2_fp16_t *) p) : *(const float *) p;
}
inline void store_value(const tensor * t, char * p, float v) {
    if (t->type == GGML_V2_TYPE_F16) {
        *(ggml_v2_fp16_t *) p = fp32_to_fp16(v);
    } else {
        *(float *) p = v;
    }
}

// <x, y> over n values (0 for n = 0), for the matrix products, the fused
// attention and the convolutions (ggml-v2-vec.cpp).
void vec_dot_f32(int n, float * s, const float * x, const float * y);
void vec_dot_f16(int n, float * s, const ggml_v2_fp16_t * x, const ggml_v2_fp16_t * y);
// VEC_DOT_F16_ROWS rows of halves, bx bytes apart, against y: s[r] is
// vec_dot_f16 of row r, bit for bit (rows streaming from memory go faster in
// groups), while the rows at `next` (as many, bx bytes apart; null: none)
// are fetched ahead.
extern const int VEC_DOT_F16_ROWS;
void vec_dot_f16_rows(int n, float * s, const char * x, size_t bx, const ggml_v2_fp16_t * y, const char * next);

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

// Copies and adds for every type (ggml-v2-copy.cpp): DUP, CPY and CONT
// (quantizing into a block-type dst), the same-type contiguous copy, ADD
// and ADD1 (block-type rows dequantized, added and quantized again).
void compute_forward_dup(const params_t * params, const tensor * src0, tensor * dst);
void compute_forward_dup_same_cont(const params_t * params, const tensor * src0, tensor * dst);
void compute_forward_add(const params_t * params, const tensor * src0, const tensor * src1, tensor * dst);
void compute_forward_add1(const params_t * params, const tensor * src0, const tensor * src1, tensor * dst);

// Rows and windows (ggml-v2-rows.cpp): indices must name rows of their
// matrix; the window record opt0 is {nb1, nb2, nb3, offset, inplace}.
void compute_forward_get_rows(const params_t * params, const tensor * src0, const tensor * src1, tensor * dst);
void compute_forward_get_rows_back(const params_t * params, const tensor * src0, const tensor * src1,
                                   const tensor * opt0, tensor * dst);
void compute_forward_set(const params_t * params, const tensor * src0, const tensor * src1, const tensor * opt0,
                         tensor * dst);
void compute_forward_acc(const params_t * params, const tensor * src0, const tensor * src1, const tensor * opt0,
                         tensor * dst);

// Positions (ggml-v2-rope.cpp): ROPE and ROPE_BACK with src1 = {n_past,
// n_dims, mode}, ALIBI with src1 = {n_past, n_head}.
void compute_forward_rope(const params_t * params, const tensor * src0, const tensor * src1, tensor * dst);
void compute_forward_rope_back(const params_t * params, const tensor * src0, const tensor * src1, tensor * dst);
void compute_forward_alibi(const params_t * params, const tensor * src0, const tensor * src1, tensor * dst);

} // namespace ggml_v2

// The fused attention, feed-forward and 1-D convolutions both generations
// share (ggml/v1v2-core/v1v2-gen-fused.cpp).
#include "ggml-v2-switches.h"
#include "v2-names.h"
#include "v1v2-gen-fused-kernels.inc"
#include "v1v2-names-end.h"
