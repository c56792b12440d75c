#pragma once

// Row primitives of the CPU kernels. Rows are contiguous and need only the
// alignment of their element type; counts of 0 or less are empty rows.
// The AVX2 forms and the scalar references beside them give bitwise equal
// results: the references follow the same 4 x 8-lane accumulation order.

#include "ggml-half.h"

namespace GGML_NS {

// *s = sum x[i]*y[i] over rows of floats (halves); bs, bx, by are ignored
// and nrc must be 1. They have the traits' vec_dot signature, so that the
// kernels call them through the traits table as what they are.
void ggml_vec_dot_f32_f32(int n, float * s, size_t bs, const void * x, size_t bx,
                          const void * y, size_t by, int nrc);
void ggml_vec_dot_f16_f16(int n, float * s, size_t bs, const void * x, size_t bx,
                          const void * y, size_t by, int nrc);

// GGML_VEC_DOT_F16_ROWS rows of halves, bx bytes apart, against one row y:
// s[r] is ggml_vec_dot_f16_f16 of row r and y, bit for bit. Rows that stream
// from memory go faster in such groups, while the rows at `next` (as many,
// bx bytes apart: those that run next; null: none) are fetched ahead.
constexpr int GGML_VEC_DOT_F16_ROWS = 4;
void ggml_vec_dot_f16_f16_rows(int n, float * s, const void * x, size_t bx, const void * y, const void * next);

// The half-precision row conversions under the traits' row signatures.
void ggml_vec_fp16_to_fp32_row(const void * x, float * y, int64_t n);
void ggml_vec_fp32_to_fp16_row(const float * x, void * y, int64_t n);

// y[i] += x[i]*v
void ggml_vec_axpy_f32(int n, float * y, const float * x, float v);

// y[i] += sum_k x_k[i]*v_k for k = 0..31, x_k at byte address xv + k*xs and
// v_k the float at byte address vv + k*vs; nested fused multiply-adds in
// increasing k.
void ggml_vec_mad32_f32(int n, int xs, int vs, float * y, const float * xv, const float * vv);

// Scalar references.
void ggml_vec_dot_f32_f32_ref(int n, float * s, const float * x, const float * y);
void ggml_vec_dot_f16_f16_ref(int n, float * s, const ggml_fp16_t * x, const ggml_fp16_t * y);
void ggml_vec_axpy_f32_ref(int n, float * y, const float * x, float v);
void ggml_vec_mad32_f32_ref(int n, int xs, int vs, float * y, const float * xv, const float * vv);

} // namespace GGML_NS
