// Half-precision conversion and the five tables indexed by a half's bit
// pattern, shared by every generation of the library.

#include "ggml-half.h"

#include <math.h>
#include <mutex>

float ggml_table_f32_f16[1 << 16];

namespace GGML_NS {

ggml_fp16_t table_gelu_f16[1 << 16];
ggml_fp16_t table_gelu_quick_f16[1 << 16];
ggml_fp16_t table_silu_f16[1 << 16];
ggml_fp16_t table_exp_f16[1 << 16];

static const float GELU_COEF_A       = 0.044715f;
static const float GELU_QUICK_COEF   = -1.702f;
static const float SQRT_2_OVER_PI    = 0.7978846f;

static void fill_fp16_tables() {
    for (uint32_t i = 0; i < (1u << 16); ++i) {
        const float x = ggml_compute_fp16_to_fp32((ggml_fp16_t) i);
        ggml_table_f32_f16[i] = x;

        const float t = fmaf(x * x, GELU_COEF_A, 1.0f);
        const float u = (x * SQRT_2_OVER_PI) * t;
        table_gelu_f16[i] = ggml_compute_fp32_to_fp16((tanhf(u) + 1.0f) * (x * 0.5f));

        const float e = expf(x * GELU_QUICK_COEF);
        table_gelu_quick_f16[i] = ggml_compute_fp32_to_fp16((1.0f / (e + 1.0f)) * x);

        table_silu_f16[i] = ggml_compute_fp32_to_fp16(x / (expf(-x) + 1.0f));
        table_exp_f16[i]  = ggml_compute_fp32_to_fp16(expf(x));
    }
}

void init_fp16_tables() {
    static std::once_flag filled;
    std::call_once(filled, fill_fp16_tables);
}

} // namespace GGML_NS

extern "C" {

// The hardware conversion is exact, so the scalar and the rows equal the
// table's values, also before the first initialisation has filled the table.
float ggml_fp16_to_fp32(ggml_fp16_t x) {
    return ggml_compute_fp16_to_fp32(x);
}

ggml_fp16_t ggml_fp32_to_fp16(float x) {
    return GGML_FP32_TO_FP16(x);
}

void ggml_fp16_to_fp32_row(const ggml_fp16_t * x, float * y, int64_t n) {
    int64_t i = 0;
    for (; i + 7 < n; i += 8) {
        const __m128i h = _mm_loadu_si128((const __m128i *) (x + i));
        _mm256_storeu_ps(y + i, _mm256_cvtph_ps(h));
    }
    for (; i < n; i++) {
        y[i] = ggml_compute_fp16_to_fp32(x[i]);
    }
}

void ggml_fp32_to_fp16_row(const float * x, ggml_fp16_t * y, int64_t n) {
    int64_t i = 0;
    for (; i + 7 < n; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        const __m128i h = _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT);
        _mm_storeu_si128((__m128i *) (y + i), h);
    }
    for (; i + 3 < n; i += 4) {
        const __m128 v = _mm_loadu_ps(x + i);
        const __m128i h = _mm_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT);
        _mm_storel_epi64((__m128i *) (y + i), h);
    }
    for (; i < n; i++) {
        y[i] = GGML_FP32_TO_FP16(x[i]);
    }
}

} // extern "C"
