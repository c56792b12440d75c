// The v3 per-type traits table (21 rows) over the v3 row routines, and the
// map from the file types of that generation to element types.

#include "ggml-v3-impl.h"

namespace ggml_v3 {

#define V3_ROUTINES(t, dot_partner)                                                           \
    ggml_v3_dequantize_row_##t, ggml_v3_quantize_row_##t,                                     \
        ggml_v3_quantize_row_##t##_reference, ggml_v3_vec_dot_##t##_##dot_partner

namespace {

// The float and half rows under the traits' row signatures, so that callers
// of the table call functions of the pointers' own types.
void fp16_rows_to_fp32(const void * x, float * y, int k) {
    ggml_v3_fp16_to_fp32_row((const ggml_v3_fp16_t *) x, y, k);
}

void fp32_rows_to_fp16(const float * x, void * y, int k) {
    ggml_v3_fp32_to_fp16_row(x, (ggml_v3_fp16_t *) y, k);
}

void dot_f32_rows(const int n, float * s, const void * x, const void * y) {
    ggml_v3_vec_dot_f32(n, s, (const float *) x, (const float *) y);
}

void dot_f16_rows(const int n, float * s, const void * x, const void * y) {
    ggml_v3_vec_dot_f16(n, s, (const ggml_v3_fp16_t *) x, (const ggml_v3_fp16_t *) y);
}

} // namespace

const ggml_v3_type_traits_t type_traits_table[GGML_V3_TYPE_COUNT] = {
    /* [GGML_V3_TYPE_F32]  = */ { "f32", 1, sizeof(float), false, nullptr, nullptr, nullptr, dot_f32_rows,
                                  GGML_V3_TYPE_F32 },
    /* [GGML_V3_TYPE_F16]  = */ { "f16", 1, sizeof(ggml_v3_fp16_t), false, fp16_rows_to_fp32, fp32_rows_to_fp16,
                                  fp32_rows_to_fp16, dot_f16_rows, GGML_V3_TYPE_F16 },
    /* [GGML_V3_TYPE_Q4_0] = */ { "q4_0", 32, 18, true, V3_ROUTINES(q4_0, q8_0), GGML_V3_TYPE_Q8_0 },
    /* [GGML_V3_TYPE_Q4_1] = */ { "q4_1", 32, 20, true, V3_ROUTINES(q4_1, q8_1), GGML_V3_TYPE_Q8_1 },
    /* [4] retired         = */ { "DEPRECATED", 0, 0, false, nullptr, nullptr, nullptr, nullptr, GGML_V3_TYPE_COUNT },
    /* [5] retired         = */ { "DEPRECATED", 0, 0, false, nullptr, nullptr, nullptr, nullptr, GGML_V3_TYPE_COUNT },
    /* [GGML_V3_TYPE_Q5_0] = */ { "q5_0", 32, 22, true, V3_ROUTINES(q5_0, q8_0), GGML_V3_TYPE_Q8_0 },
    /* [GGML_V3_TYPE_Q5_1] = */ { "q5_1", 32, 24, true, V3_ROUTINES(q5_1, q8_1), GGML_V3_TYPE_Q8_1 },
    /* [GGML_V3_TYPE_Q8_0] = */ { "q8_0", 32, 34, true, V3_ROUTINES(q8_0, q8_0), GGML_V3_TYPE_Q8_0 },
    /* [GGML_V3_TYPE_Q8_1] = */ { "q8_1", 32, 40, true, nullptr, ggml_v3_quantize_row_q8_1,
                                  ggml_v3_quantize_row_q8_1_reference, nullptr, GGML_V3_TYPE_Q8_1 },
    /* [GGML_V3_TYPE_Q2_K] = */ { "q2_K", 256, 84, true, V3_ROUTINES(q2_K, q8_K), GGML_V3_TYPE_Q8_K },
    /* [GGML_V3_TYPE_Q3_K] = */ { "q3_K", 256, 110, true, V3_ROUTINES(q3_K, q8_K), GGML_V3_TYPE_Q8_K },
    /* [GGML_V3_TYPE_Q4_K] = */ { "q4_K", 256, 144, true, V3_ROUTINES(q4_K, q8_K), GGML_V3_TYPE_Q8_K },
    /* [GGML_V3_TYPE_Q5_K] = */ { "q5_K", 256, 176, true, V3_ROUTINES(q5_K, q8_K), GGML_V3_TYPE_Q8_K },
    /* [GGML_V3_TYPE_Q6_K] = */ { "q6_K", 256, 210, true, V3_ROUTINES(q6_K, q8_K), GGML_V3_TYPE_Q8_K },
    /* [GGML_V3_TYPE_Q8_K] = */ { "q8_K", 256, 292, true, nullptr, ggml_v3_quantize_row_q8_K, nullptr, nullptr,
                                  GGML_V3_TYPE_F32 },
    // the lattice grids of the iq2 types are not available: sizes only, and
    // quantizers that write nothing
    /* [GGML_V3_TYPE_IQ2_XXS] = */ { "iq2_xxs", 256, 66, true, nullptr, ggml_v3_quantize_row_iq2_xxs,
                                     ggml_v3_quantize_row_iq2_xxs_reference, nullptr, GGML_V3_TYPE_Q8_K },
    /* [GGML_V3_TYPE_IQ2_XS]  = */ { "iq2_xs", 256, 74, true, nullptr, ggml_v3_quantize_row_iq2_xs,
                                     ggml_v3_quantize_row_iq2_xs_reference, nullptr, GGML_V3_TYPE_Q8_K },
    /* [GGML_V3_TYPE_I8]   = */ { "i8", 1, sizeof(int8_t), false, nullptr, nullptr, nullptr, nullptr, GGML_V3_TYPE_F32 },
    /* [GGML_V3_TYPE_I16]  = */ { "i16", 1, sizeof(int16_t), false, nullptr, nullptr, nullptr, nullptr, GGML_V3_TYPE_F32 },
    /* [GGML_V3_TYPE_I32]  = */ { "i32", 1, sizeof(int32_t), false, nullptr, nullptr, nullptr, nullptr, GGML_V3_TYPE_F32 },
};

#undef V3_ROUTINES

} // namespace ggml_v3

extern "C" {

enum ggml_v3_type ggml_v3_ftype_to_ggml_v3_type(int ftype) {
    static const struct {
        int               ftype;
        enum ggml_v3_type type;
    } map[] = {
        { 0, GGML_V3_TYPE_F32 },   { 1, GGML_V3_TYPE_F16 },   { 2, GGML_V3_TYPE_Q4_0 },     { 3, GGML_V3_TYPE_Q4_1 },
        { 7, GGML_V3_TYPE_Q8_0 },  { 8, GGML_V3_TYPE_Q5_0 },  { 9, GGML_V3_TYPE_Q5_1 },     { 10, GGML_V3_TYPE_Q2_K },
        { 11, GGML_V3_TYPE_Q3_K }, { 12, GGML_V3_TYPE_Q4_K }, { 13, GGML_V3_TYPE_Q5_K },    { 14, GGML_V3_TYPE_Q6_K },
        { 15, GGML_V3_TYPE_IQ2_XXS }, { 16, GGML_V3_TYPE_IQ2_XS },
    };
    for (const auto & m : map) {
        if (m.ftype == ftype) {
            return m.type;
        }
    }
    return GGML_V3_TYPE_COUNT;
}

} // extern "C"
