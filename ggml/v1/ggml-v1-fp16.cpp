// Half precision of the first generation. Its exponential table is the
// current library's (expf in single precision, entry for entry) and is
// copied from the shared builder; its GELU table is computed in double
// precision, which differs from the single-precision table in some
// entries; it has no SiLU table.

#include "ggml-v1-impl.h"
#include "ggml-half.h"

#include <math.h>

float          ggml_v1_table_f32_f16[1 << 16];
ggml_v1_fp16_t ggml_v1_table_gelu_f16[1 << 16];
ggml_v1_fp16_t ggml_v1_table_exp_f16[1 << 16];

namespace ggml_v1 {

static const double GELU_COEF_A    = 0.044715;
static const double SQRT_2_OVER_PI = 0.7978845608028654;

ggml_v1_fp16_t gelu_entry(ggml_v1_fp16_t h) {
    const double x = (double) ggml_compute_fp16_to_fp32(h);
    const double t = fma(GELU_COEF_A, x * x, 1.0);
    const double g = 0.5 * x * (1.0 + tanh(SQRT_2_OVER_PI * x * t));
    return ggml_compute_fp32_to_fp16((float) g);
}

void init_tables() {
    ggml_cur::init_fp16_tables();
    memcpy(ggml_v1_table_f32_f16, ggml_table_f32_f16, sizeof(ggml_v1_table_f32_f16));
    memcpy(ggml_v1_table_exp_f16, ggml_cur::table_exp_f16, sizeof(ggml_v1_table_exp_f16));
    for (uint32_t i = 0; i < (1u << 16); ++i) {
        ggml_v1_table_gelu_f16[i] = gelu_entry((ggml_v1_fp16_t) i);
    }
}

// The hardware widening is exact, so it equals the table.
float fp16_to_fp32(ggml_v1_fp16_t x) { return ggml_compute_fp16_to_fp32(x); }
ggml_v1_fp16_t fp32_to_fp16(float x) { return ggml_compute_fp32_to_fp16(x); }

} // namespace ggml_v1
