// The v3 row routines of the block types: thin adapters over the shared
// quantizers, dequantizers and dot products (int counts, the four-argument
// dot product). The run-time quantizers of q4_0, q4_1, q5_0, q5_1 and the K
// types are their reference quantizers in this generation.

#include "ggml-v3-impl.h"
#include "ggml-quants.h"
#include "vec.h"

using namespace ggml_cur;

#define V3_WEIGHT_TYPES(X) X(q4_0) X(q4_1) X(q5_0) X(q5_1) X(q2_K) X(q3_K) X(q4_K) X(q5_K) X(q6_K)

#define V3_SHARED_DOTS(X) \
    X(q4_0, q8_0) X(q5_0, q8_0) X(q8_0, q8_0) X(q2_K, q8_K) X(q3_K, q8_K) X(q4_K, q8_K) X(q5_K, q8_K) X(q6_K, q8_K)

extern "C" {

#define V3_WEIGHT_ROWS(t)                                                          \
    void ggml_v3_quantize_row_##t##_reference(const float * x, void * y, int k) { \
        quantize_row_##t##_reference(x, y, k);                                     \
    }                                                                              \
    void ggml_v3_quantize_row_##t(const float * x, void * y, int k) {             \
        quantize_row_##t##_reference(x, y, k);                                     \
    }                                                                              \
    void ggml_v3_dequantize_row_##t(const void * x, float * y, int k) {           \
        dequantize_row_##t(x, y, k);                                               \
    }
V3_WEIGHT_TYPES(V3_WEIGHT_ROWS)
#undef V3_WEIGHT_ROWS

#define V3_DOT(t, p)                                                                         \
    void ggml_v3_vec_dot_##t##_##p(const int n, float * s, const void * x, const void * y) { \
        ggml_vec_dot_##t##_##p(n, s, 0, x, 0, y, 0, 1);                                      \
    }
V3_SHARED_DOTS(V3_DOT)
#undef V3_DOT

void ggml_v3_quantize_row_q8_0_reference(const float * x, void * y, int k) {
    quantize_row_q8_0_reference(x, y, k);
}

void ggml_v3_quantize_row_q8_0(const float * x, void * y, int k) {
    quantize_row_q8_0(x, y, k);
}

void ggml_v3_dequantize_row_q8_0(const void * x, float * y, int k) {
    dequantize_row_q8_0(x, y, k);
}

void ggml_v3_quantize_row_q8_1_reference(const float * x, void * y, int k) {
    ggml_v3::quantize_row_q8_1_v3_reference(x, y, k);
}

void ggml_v3_quantize_row_q8_1(const float * x, void * y, int k) {
    ggml_v3::quantize_row_q8_1_v3(x, y, k);
}

void ggml_v3_quantize_row_q8_K(const float * x, void * y, int k) {
    quantize_row_q8_K(x, y, k);
}

void ggml_v3_vec_dot_q4_1_q8_1(const int n, float * s, const void * x, const void * y) {
    ggml_v3::vec_dot_q4_1_q8_1_v3(n, s, x, y);
}

void ggml_v3_vec_dot_q5_1_q8_1(const int n, float * s, const void * x, const void * y) {
    ggml_v3::vec_dot_q5_1_q8_1_v3(n, s, x, y);
}

// This generation has no encoder for the iq2 types: the quantizers are
// routines that write nothing (and the traits carry no decoder or dot
// product, so nothing reads such rows).
void ggml_v3_quantize_row_iq2_xxs_reference(const float * x, void * y, int k) {
    GGML_UNUSED(x), GGML_UNUSED(y), GGML_UNUSED(k);
}

void ggml_v3_quantize_row_iq2_xxs(const float * x, void * y, int k) {
    GGML_UNUSED(x), GGML_UNUSED(y), GGML_UNUSED(k);
}

void ggml_v3_quantize_row_iq2_xs_reference(const float * x, void * y, int k) {
    GGML_UNUSED(x), GGML_UNUSED(y), GGML_UNUSED(k);
}

void ggml_v3_quantize_row_iq2_xs(const float * x, void * y, int k) {
    GGML_UNUSED(x), GGML_UNUSED(y), GGML_UNUSED(k);
}

void ggml_v3_vec_dot_f32(const int n, float * s, const float * x, const float * y) {
    ggml_vec_dot_f32_f32(n, s, 0, x, 0, y, 0, 1);
}

void ggml_v3_vec_dot_f16(const int n, float * s, const ggml_v3_fp16_t * x, const ggml_v3_fp16_t * y) {
    ggml_vec_dot_f16_f16(n, s, 0, x, 0, y, 0, 1);
}

} // extern "C"
