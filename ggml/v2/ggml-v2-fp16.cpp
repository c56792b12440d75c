// Half precision of the second generation: its four tables are the current
// library's, entry for entry (the same single-precision formulas), so they
// are copied from the shared builder; the conversions are the shared ones.

#include "ggml-v2-impl.h"
#include "ggml-half.h"

float          ggml_v2_table_f32_f16[1 << 16];
ggml_v2_fp16_t ggml_v2_table_gelu_f16[1 << 16];
ggml_v2_fp16_t ggml_v2_table_silu_f16[1 << 16];
ggml_v2_fp16_t ggml_v2_table_exp_f16[1 << 16];

namespace ggml_v2 {

void init_tables() {
    ggml_cur::init_fp16_tables();
    memcpy(ggml_v2_table_f32_f16, ggml_table_f32_f16, sizeof(ggml_v2_table_f32_f16));
    memcpy(ggml_v2_table_gelu_f16, ggml_cur::table_gelu_f16, sizeof(ggml_v2_table_gelu_f16));
    memcpy(ggml_v2_table_silu_f16, ggml_cur::table_silu_f16, sizeof(ggml_v2_table_silu_f16));
    memcpy(ggml_v2_table_exp_f16, ggml_cur::table_exp_f16, sizeof(ggml_v2_table_exp_f16));
}

// The hardware widening is exact, so it equals the table, also before the
// first ggml_v2_init.
float fp16_to_fp32(ggml_v2_fp16_t x) { return ggml_compute_fp16_to_fp32(x); }
ggml_v2_fp16_t fp32_to_fp16(float x) { return ggml_compute_fp32_to_fp16(x); }
void fp16_to_fp32_row(const ggml_v2_fp16_t * x, float * y, size_t n) { ggml_fp16_to_fp32_row(x, y, (int64_t) n); }
void fp32_to_fp16_row(const float * x, ggml_v2_fp16_t * y, size_t n) { ggml_fp32_to_fp16_row(x, y, (int64_t) n); }

} // namespace ggml_v2
