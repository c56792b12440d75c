// The v3 entries of half precision: the exported half-to-float table and the
// scalar and row conversions, over the shared conversions. Widening uses the
// hardware conversion (exact, equal to the table), so it is right also before
// the first ggml_v3_init: the legacy quantizers widen F16 weights with
// ggml_v3_fp16_to_fp32_row in processes that have made no context.

#include "ggml-v3-impl.h"
#include "ggml-half.h"

float ggml_v3_table_f32_f16[1 << 16];

namespace ggml_v3 {

void publish_fp16_table() {
    memcpy(ggml_v3_table_f32_f16, ggml_table_f32_f16, sizeof(ggml_v3_table_f32_f16));
}

} // namespace ggml_v3

extern "C" {

float ggml_v3_fp16_to_fp32(ggml_v3_fp16_t x) {
    return ggml_compute_fp16_to_fp32(x);
}

ggml_v3_fp16_t ggml_v3_fp32_to_fp16(float x) {
    return ggml_compute_fp32_to_fp16(x);
}

void ggml_v3_fp16_to_fp32_row(const ggml_v3_fp16_t * x, float * y, int n) {
    ggml_fp16_to_fp32_row(x, y, n);
}

void ggml_v3_fp32_to_fp16_row(const float * x, ggml_v3_fp16_t * y, int n) {
    ggml_fp32_to_fp16_row(x, y, n);
}

} // extern "C"
