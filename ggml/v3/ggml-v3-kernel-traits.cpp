// The traits rows the shared kernels read in the v3 build: the pure layer's
// row routines under their own signatures. The weight types quantize at run
// time with their reference quantizers, as the public v3 rows do; q4_1 and
// q5_1 meet the 40-byte v3 q8_1.

#include "ggml-v3-impl.h"
#include "ggml-v3-kernel-traits.h"
#include "ggml-quants.h"
#include "vec.h"

using namespace ggml_cur;

namespace ggml_v3 {

// The blocked multiply of the pure layer (llamafile_sgemm) is called by the
// v3 MUL_MAT with v3 type and pass numbers: those it accepts must be the
// current generation's.
static_assert((int) GGML_V3_TYPE_F32 == (int) ::GGML_TYPE_F32 && (int) GGML_V3_TYPE_F16 == (int) ::GGML_TYPE_F16 &&
              (int) GGML_V3_TYPE_Q4_0 == (int) ::GGML_TYPE_Q4_0 && (int) GGML_V3_TYPE_Q8_0 == (int) ::GGML_TYPE_Q8_0,
              "the blocked multiply's type numbers");
static_assert((int) GGML_V3_TASK_COMPUTE == 1, "the blocked multiply computes in pass 1");

namespace {

void vec_dot_q4_1_q8_1_rows(int n, float * s, size_t, const void * x, size_t, const void * y, size_t, int) {
    vec_dot_q4_1_q8_1_v3(n, s, x, y);
}

void vec_dot_q5_1_q8_1_rows(int n, float * s, size_t, const void * x, size_t, const void * y, size_t, int) {
    vec_dot_q5_1_q8_1_v3(n, s, x, y);
}

void quantize_row_q8_1_rows(const float * x, void * y, int64_t k) {
    quantize_row_q8_1_v3(x, y, k);
}

} // namespace

#define KERNEL_ROWS(t, partner) dequantize_row_##t, quantize_row_##t##_reference, ggml_vec_dot_##t##_##partner

const ggml_v3_kernel_traits_t kernel_traits_table[GGML_V3_TYPE_COUNT] = {
    /* F32     */ { nullptr, nullptr, ggml_vec_dot_f32_f32, GGML_V3_TYPE_F32 },
    /* F16     */ { ggml_vec_fp16_to_fp32_row, ggml_vec_fp32_to_fp16_row, ggml_vec_dot_f16_f16, GGML_V3_TYPE_F16 },
    /* Q4_0    */ { KERNEL_ROWS(q4_0, q8_0), GGML_V3_TYPE_Q8_0 },
    /* Q4_1    */ { dequantize_row_q4_1, quantize_row_q4_1_reference, vec_dot_q4_1_q8_1_rows, GGML_V3_TYPE_Q8_1 },
    /* retired */ { nullptr, nullptr, nullptr, GGML_V3_TYPE_COUNT },
    /* retired */ { nullptr, nullptr, nullptr, GGML_V3_TYPE_COUNT },
    /* Q5_0    */ { KERNEL_ROWS(q5_0, q8_0), GGML_V3_TYPE_Q8_0 },
    /* Q5_1    */ { dequantize_row_q5_1, quantize_row_q5_1_reference, vec_dot_q5_1_q8_1_rows, GGML_V3_TYPE_Q8_1 },
    /* Q8_0    */ { dequantize_row_q8_0, quantize_row_q8_0, ggml_vec_dot_q8_0_q8_0, GGML_V3_TYPE_Q8_0 },
    /* Q8_1    */ { nullptr, quantize_row_q8_1_rows, nullptr, GGML_V3_TYPE_Q8_1 },
    /* Q2_K    */ { KERNEL_ROWS(q2_K, q8_K), GGML_V3_TYPE_Q8_K },
    /* Q3_K    */ { KERNEL_ROWS(q3_K, q8_K), GGML_V3_TYPE_Q8_K },
    /* Q4_K    */ { KERNEL_ROWS(q4_K, q8_K), GGML_V3_TYPE_Q8_K },
    /* Q5_K    */ { KERNEL_ROWS(q5_K, q8_K), GGML_V3_TYPE_Q8_K },
    /* Q6_K    */ { KERNEL_ROWS(q6_K, q8_K), GGML_V3_TYPE_Q8_K },
    /* Q8_K    */ { nullptr, quantize_row_q8_K, nullptr, GGML_V3_TYPE_F32 },
    // no lattice grids: nothing to widen, write or multiply
    /* IQ2_XXS */ { nullptr, nullptr, nullptr, GGML_V3_TYPE_Q8_K },
    /* IQ2_XS  */ { nullptr, nullptr, nullptr, GGML_V3_TYPE_Q8_K },
    /* I8      */ { nullptr, nullptr, nullptr, GGML_V3_TYPE_F32 },
    /* I16     */ { nullptr, nullptr, nullptr, GGML_V3_TYPE_F32 },
    /* I32     */ { nullptr, nullptr, nullptr, GGML_V3_TYPE_F32 },
};

#undef KERNEL_ROWS

} // namespace ggml_v3
