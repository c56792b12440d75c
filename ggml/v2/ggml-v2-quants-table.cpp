// The two routine tables of the block types, one per nibble layout, and
// the choice between them by the layout switch. A type without routines in
// a layout has an empty record (vec_dot_type F32).

#include "ggml-v2-quants.h"

namespace ggml_v2 {

namespace {

constexpr fns k_empty = { nullptr, nullptr, nullptr, nullptr, nullptr, GGML_V2_TYPE_F32 };

constexpr fns k_q8_0 = { dequantize_row_q8_0, quantize_row_q8_0, quantize_row_q8_0_reference, quantize_row_q8_0,
                         vec_dot_q8_0_q8_0, GGML_V2_TYPE_Q8_0 };

} // namespace

const fns quantize_fns_table[GGML_V2_TYPE_COUNT] = {
    /* F32   */ k_empty,
    /* F16   */ k_empty,
    /* Q4_0  */ { dequantize_row_q4_0, quantize_row_q4_0_reference, quantize_row_q4_0_reference, quantize_row_q8_0,
                  vec_dot_q4_0_q8_0, GGML_V2_TYPE_Q8_0 },
    /* Q4_1  */ { dequantize_row_q4_1, quantize_row_q4_1_reference, quantize_row_q4_1_reference, quantize_row_q8_1,
                  vec_dot_q4_1_q8_1, GGML_V2_TYPE_Q8_1 },
    /* Q4_2  */ k_empty,
    /* Q4_3  */ k_empty,
    /* Q5_0  */ { dequantize_row_q5_0, quantize_row_q5_0_reference, quantize_row_q5_0_reference, quantize_row_q8_0,
                  vec_dot_q5_0_q8_0, GGML_V2_TYPE_Q8_0 },
    /* Q5_1  */ { dequantize_row_q5_1, quantize_row_q5_1_reference, quantize_row_q5_1_reference, quantize_row_q8_1,
                  vec_dot_q5_1_q8_1, GGML_V2_TYPE_Q8_1 },
    /* Q8_0  */ k_q8_0,
    /* Q8_1  */ { nullptr, quantize_row_q8_1, quantize_row_q8_1_reference, quantize_row_q8_1, nullptr,
                  GGML_V2_TYPE_Q8_1 },
    /* I8    */ k_empty,
    /* I16   */ k_empty,
    /* I32   */ k_empty,
    /* Q8_1B */ k_empty,
};

// The q8_0 record is the same in both layouts: its quants are bytes.
const fns quantize_fns_table_v2[GGML_V2_TYPE_COUNT] = {
    /* F32   */ k_empty,
    /* F16   */ k_empty,
    /* Q4_0  */ { dequantize_row_q4_0_v2, quantize_row_q4_0_v2, quantize_row_q4_0_reference_v2, quantize_row_q8_0,
                  vec_dot_q4_0_q8_0_v2, GGML_V2_TYPE_Q8_0 },
    /* Q4_1  */ { dequantize_row_q4_1_v2, quantize_row_q4_1_v2, quantize_row_q4_1_reference_v2, quantize_row_q8_1b,
                  vec_dot_q4_1_q8_1b_v2, GGML_V2_TYPE_Q8_1B },
    /* Q4_2  */ { dequantize_row_q4_2_v2, quantize_row_q4_2_reference_v2, quantize_row_q4_2_reference_v2,
                  quantize_row_q8_0, vec_dot_q4_2_q8_0_v2, GGML_V2_TYPE_Q8_0 },
    /* Q4_3  */ { dequantize_row_q4_3_v2, quantize_row_q4_3_reference_v2, quantize_row_q4_3_reference_v2,
                  quantize_row_q8_1b, vec_dot_q4_3_q8_1b_v2, GGML_V2_TYPE_Q8_1B },
    /* Q5_0  */ { dequantize_row_q5_0_v2, quantize_row_q5_0_reference_v2, quantize_row_q5_0_reference_v2,
                  quantize_row_q8_0, vec_dot_q5_0_q8_0_v2, GGML_V2_TYPE_Q8_0 },
    /* Q5_1  */ { dequantize_row_q5_1_v2, quantize_row_q5_1_reference_v2, quantize_row_q5_1_reference_v2,
                  quantize_row_q8_1b, vec_dot_q5_1_q8_1b_v2, GGML_V2_TYPE_Q8_1B },
    /* Q8_0  */ k_q8_0,
    /* Q8_1  */ k_empty,
    /* I8    */ k_empty,
    /* I16   */ k_empty,
    /* I32   */ k_empty,
    /* Q8_1B */ { nullptr, quantize_row_q8_1b, quantize_row_q8_1b_reference, quantize_row_q8_1b, nullptr,
                  GGML_V2_TYPE_Q8_1B },
};

fns active_quantize_fns(ggml_v2_type type) {
    return quants_unshuffled ? quantize_fns_table[type] : quantize_fns_table_v2[type];
}

fns internal_get_quantize_fn(size_t i) {
    GGML_V2_ASSERT(i < GGML_V2_TYPE_COUNT);
    return quantize_fns_table[i];
}

} // namespace ggml_v2
