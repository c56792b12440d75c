#pragma once

// The CPU kernels of the first generation (internal names): each gets the
// phase record, its operands and dst, makes its checks in every phase and
// computes in COMPUTE (the matrix product also in INIT and FINALIZE).

#include "ggml-v1-impl.h"

namespace ggml_v1 {

using params_t = ggml_v1_compute_params;

// The dispatcher's type rule: a type past the enumeration is ignored
// (false), a type the kernel does not take stops with "false".
inline bool kernel_takes(ggml_v1_type type, bool taken) {
    if ((unsigned) type > GGML_V1_TYPE_COUNT) {
        return false;
    }
    if (!taken) {
        GGML_V1_ASSERT(false);
    }
    return true;
}

inline bool takes_f32(const tensor * src0) { return kernel_takes(src0->type, src0->type == GGML_V1_TYPE_F32); }

inline bool computing(const params_t * params) { return params->type == GGML_V1_TASK_COMPUTE; }

// The task's block of rows: dr = ceil(nr / nth).
inline void block_rows(const params_t * params, int nr, int * begin, int * end) {
    const int dr = (nr + params->nth - 1) / params->nth;
    *begin       = dr * params->ith < nr ? dr * params->ith : nr;
    *end         = *begin + dr < nr ? *begin + dr : nr;
}

template <class T> inline T * at(const tensor * t, size_t offset) { return (T *) ((char *) t->data + offset); }

// Element-wise and reductions (ggml-v1-elementwise.cpp).
enum class unary_op { sqr, sqrt, abs, sgn, neg, step, relu };
enum class binary_op { sub, mul, div };
void compute_forward_unary(const params_t * params, unary_op op, const tensor * src0, tensor * dst);
void compute_forward_binary(const params_t * params, binary_op op, const tensor * src0, const tensor * src1,
                            tensor * dst);
void compute_forward_add(const params_t * params, const tensor * src0, const tensor * src1, tensor * dst);
void compute_forward_sum(const params_t * params, const tensor * src0, tensor * dst);
void compute_forward_mean(const params_t * params, const tensor * src0, tensor * dst);
void compute_forward_repeat(const params_t * params, const tensor * src0, tensor * dst);
void compute_forward_gelu(const params_t * params, const tensor * src0, tensor * dst);
void compute_forward_scale(const params_t * params, const tensor * src0, const tensor * src1, tensor * dst);

// NORM in double, the causal mask and SOFT_MAX (ggml-v1-norm.cpp).
void compute_forward_norm(const params_t * params, const tensor * src0, tensor * dst);
void compute_forward_diag_mask_inf(const params_t * params, const tensor * src0, const tensor * src1, tensor * dst);
void compute_forward_soft_max(const params_t * params, const tensor * src0, tensor * dst);

// ROPE over the first n_dims of a row, one task (ggml-v1-rope.cpp).
void compute_forward_rope(const params_t * params, const tensor * src0, const tensor * src1, tensor * dst);

// Rows and copies (ggml-v1-rows.cpp).
void compute_forward_get_rows(const params_t * params, const tensor * src0, const tensor * src1, tensor * dst);
void compute_forward_dup(const params_t * params, const tensor * src0, tensor * dst);

// The 4-bit rows: all scales (and minima) of a row ahead of its packed
// values (ggml-v1-quants.cpp). n counts values; whole 32-value blocks only.
void dequantize_row_q4_0(const void * x, float * y, int n);
void dequantize_row_q4_1(const void * x, float * y, int n);
void quantize_row_q4_0(const float * x, void * y, int n);
void quantize_row_q4_1(const float * x, void * y, int n);
// Dots of two rows of the format (AVX2, ggml-v1-quants-avx2.cpp) beside
// their scalar twins, which give the same bits: Q4_0 per block the exact
// integer sum times both scales, added in block order; Q4_1 the products
// of the reconstructed values in eight lanes of four accumulators, reduced
// pairwise. y[i] += v * x[i] for a row x.
void vec_dot_q4_0(int n, float * s, const void * x, const void * y);
void vec_dot_q4_1(int n, float * s, const void * x, const void * y);
void vec_dot_q4_0_ref(int n, float * s, const void * x, const void * y);
void vec_dot_q4_1_ref(int n, float * s, const void * x, const void * y);
void vec_mad_q4_0(int n, float * y, const void * x, float v);
void vec_mad_q4_1(int n, float * y, const void * x, float v);

// F32 and F16 dots (AVX2, tails in double) and multiply-adds, with the
// scalar twin of the F32 dot (ggml-v1-vec.cpp).
void  vec_dot_f32(int n, float * s, const float * x, const float * y);
void  vec_dot_f16(int n, float * s, const ggml_v1_fp16_t * x, const ggml_v1_fp16_t * y);
float vec_dot_f32_ref(int n, const float * x, const float * y);
void  vec_mad_f32(int n, float * y, const float * x, float v);
// n a multiple of 32, else "false" after the whole blocks
void  vec_mad_f16(int n, ggml_v1_fp16_t * y, const ggml_v1_fp16_t * x, float v);

// MUL_MAT of F32, F16, Q4_0 and Q4_1 weights by F32 activations, in every
// phase (ggml-v1-mul-mat.cpp).
void compute_forward_mul_mat(const params_t * params, const tensor * src0, const tensor * src1, tensor * dst);

} // namespace ggml_v1

// The fused attention, feed-forward and 1-D convolutions both generations
// share (ggml/v1v2-core/v1v2-gen-fused.cpp).
#include "ggml-v1-switches.h"
#include "v1-names.h"
#include "v1v2-gen-fused-kernels.inc"
#include "v1v2-names-end.h"
