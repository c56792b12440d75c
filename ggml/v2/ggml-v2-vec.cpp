// The dot products of the second generation's kernels: the shared AVX2
// loops of the pure layer (four 8-lane fused multiply-add accumulators over
// the largest multiple of 32 values; the F32 tail in single precision, the
// F16 tail in double), which compute exactly what this generation's do.

#include "ggml-v2-kernels.h"

#include "vec.h"

namespace ggml_v2 {

void vec_dot_f32(int n, float * s, const float * x, const float * y) {
    ggml_cur::ggml_vec_dot_f32_f32(n, s, 0, x, 0, y, 0, 1);
}

void vec_dot_f16(int n, float * s, const ggml_v2_fp16_t * x, const ggml_v2_fp16_t * y) {
    ggml_cur::ggml_vec_dot_f16_f16(n, s, 0, x, 0, y, 0, 1);
}

const int VEC_DOT_F16_ROWS = ggml_cur::GGML_VEC_DOT_F16_ROWS;

void vec_dot_f16_rows(int n, float * s, const char * x, size_t bx, const ggml_v2_fp16_t * y, const char * next) {
    ggml_cur::ggml_vec_dot_f16_f16_rows(n, s, x, bx, y, next);
}

} // namespace ggml_v2
