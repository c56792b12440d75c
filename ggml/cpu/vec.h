#pragma once

// Row primitives of the CPU kernels. Rows are contiguous and need only the
// alignment of their element type; counts of 0 or less are empty rows.
// The AVX2 forms and the scalar references beside them give bitwise equal
// results: the references follow the same 4 x 8-lane accumulation order.

#include "ggml-half.h"

namespace GGML_NS {

// *s = sum x[i]*y[i]; bs, bx, by are ignored and nrc must be 1 (the traits'
// vec_dot signature).
void ggml_vec_dot_f32_f32(int n, float * s, size_t bs, const float * x, size_t bx,
                          const float * y, size_t by, int nrc);
void ggml_vec_dot_f16_f16(int n, float * s, size_t bs, const ggml_fp16_t * x, size_t bx,
                          const ggml_fp16_t * y, size_t by, int nrc);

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
