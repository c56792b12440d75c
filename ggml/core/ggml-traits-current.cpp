// The current generation's per-type traits table: names, block sizes and the
// row routines through which every size computation, conversion and dot
// product is reached, and the map from file types to element types.

#include "ggml-impl.h"
#include "vec.h"
#include "ggml-quants.h"

namespace GGML_NS {

// Rows are positional and must follow the enum: the two retired slots stay so that later types
// keep their index. A row gives name, elements per block, bytes per block, quantized flag, then
// the routines to float, from float and the reference from float, the dot product and its partner
// type. A q4_0 block packs 32 elements into 18 bytes, so 4096 elements take 128 blocks, 2304
// bytes. Null marks a routine that does not exist, so test before calling. The array length is
// fixed, so a row left out at the end would be zero-filled without a compile error.
const ggml_type_traits_t type_traits_table[GGML_TYPE_COUNT] = {
    /* [GGML_TYPE_F32] = */ {
        "f32", 1, sizeof(float), false,
        nullptr, nullptr, nullptr,
        ggml_vec_dot_f32_f32, GGML_TYPE_F32, 1,
    },
    /* [GGML_TYPE_F16] = */ {
        "f16", 1, sizeof(ggml_fp16_t), false,
        ggml_vec_fp16_to_fp32_row,
        ggml_vec_fp32_to_fp16_row,
        ggml_vec_fp32_to_fp16_row,
        ggml_vec_dot_f16_f16, GGML_TYPE_F16, 1,
    },
    /* [GGML_TYPE_Q4_0] = */ { "q4_0", 32, 18, true,
        dequantize_row_q4_0, quantize_row_q4_0, quantize_row_q4_0_reference,
        ggml_vec_dot_q4_0_q8_0, GGML_TYPE_Q8_0, 1 },
    /* [GGML_TYPE_Q4_1] = */ { "q4_1", 32, 20, true,
        dequantize_row_q4_1, quantize_row_q4_1, quantize_row_q4_1_reference,
        ggml_vec_dot_q4_1_q8_1, GGML_TYPE_Q8_1, 1 },
    /* [4] retired      = */ { "DEPRECATED", 0, 0, false, nullptr, nullptr, nullptr, nullptr, GGML_TYPE_COUNT, 1 },
    /* [5] retired      = */ { "DEPRECATED", 0, 0, false, nullptr, nullptr, nullptr, nullptr, GGML_TYPE_COUNT, 1 },
    /* [GGML_TYPE_Q5_0] = */ { "q5_0", 32, 22, true,
        dequantize_row_q5_0, quantize_row_q5_0, quantize_row_q5_0_reference,
        ggml_vec_dot_q5_0_q8_0, GGML_TYPE_Q8_0, 1 },
    /* [GGML_TYPE_Q5_1] = */ { "q5_1", 32, 24, true,
        dequantize_row_q5_1, quantize_row_q5_1, quantize_row_q5_1_reference,
        ggml_vec_dot_q5_1_q8_1, GGML_TYPE_Q8_1, 1 },
    /* [GGML_TYPE_Q8_0] = */ { "q8_0", 32, 34, true,
        dequantize_row_q8_0, quantize_row_q8_0, quantize_row_q8_0_reference,
        ggml_vec_dot_q8_0_q8_0, GGML_TYPE_Q8_0, 1 },
    /* [GGML_TYPE_Q8_1] = */ { "q8_1", 32, 36, true,
        nullptr, quantize_row_q8_1, quantize_row_q8_1_reference,
        nullptr, GGML_TYPE_Q8_1, 1 },
    /* [GGML_TYPE_Q2_K] = */ { "q2_K", 256, 84, true,
        dequantize_row_q2_K, quantize_row_q2_K, quantize_row_q2_K_reference,
        ggml_vec_dot_q2_K_q8_K, GGML_TYPE_Q8_K, 1 },
    /* [GGML_TYPE_Q3_K] = */ { "q3_K", 256, 110, true,
        dequantize_row_q3_K, quantize_row_q3_K, quantize_row_q3_K_reference,
        ggml_vec_dot_q3_K_q8_K, GGML_TYPE_Q8_K, 1 },
    /* [GGML_TYPE_Q4_K] = */ { "q4_K", 256, 144, true,
        dequantize_row_q4_K, quantize_row_q4_K, quantize_row_q4_K_reference,
        ggml_vec_dot_q4_K_q8_K, GGML_TYPE_Q8_K, 1 },
    /* [GGML_TYPE_Q5_K] = */ { "q5_K", 256, 176, true,
        dequantize_row_q5_K, quantize_row_q5_K, quantize_row_q5_K_reference,
        ggml_vec_dot_q5_K_q8_K, GGML_TYPE_Q8_K, 1 },
    /* [GGML_TYPE_Q6_K] = */ { "q6_K", 256, 210, true,
        dequantize_row_q6_K, quantize_row_q6_K, quantize_row_q6_K_reference,
        ggml_vec_dot_q6_K_q8_K, GGML_TYPE_Q8_K, 1 },
    /* [GGML_TYPE_Q8_K] = */ { "q8_K", 256, 292, true,
        nullptr, quantize_row_q8_K, nullptr,
        nullptr, GGML_TYPE_F32, 0 },
    /* [GGML_TYPE_IQ2_XXS] = */ { "iq2_xxs", 256, 66, true, nullptr, nullptr, nullptr, nullptr, GGML_TYPE_Q8_K, 1 },
    /* [GGML_TYPE_IQ2_XS]  = */ { "iq2_xs", 256, 74, true, nullptr, nullptr, nullptr, nullptr, GGML_TYPE_Q8_K, 1 },
    /* [GGML_TYPE_IQ3_XXS] = */ { "iq3_xxs", 256, 98, true, nullptr, nullptr, nullptr, nullptr, GGML_TYPE_Q8_K, 1 },
    /* [GGML_TYPE_IQ1_S]   = */ { "iq1_s", 256, 50, true, nullptr, nullptr, nullptr, nullptr, GGML_TYPE_Q8_K, 1 },
    /* [GGML_TYPE_IQ4_NL] = */ { "iq4_nl", 32, 18, true,
        dequantize_row_iq4_nl, quantize_row_iq4_nl, quantize_row_iq4_nl_reference,
        ggml_vec_dot_iq4_nl_q8_0, GGML_TYPE_Q8_0, 1 },
    /* [GGML_TYPE_IQ3_S]   = */ { "iq3_s", 256, 110, true, nullptr, nullptr, nullptr, nullptr, GGML_TYPE_Q8_K, 1 },
    /* [GGML_TYPE_IQ2_S]   = */ { "iq2_s", 256, 82, true, nullptr, nullptr, nullptr, nullptr, GGML_TYPE_Q8_K, 1 },
    /* [GGML_TYPE_IQ4_XS] = */ { "iq4_xs", 256, 136, true,
        dequantize_row_iq4_xs, quantize_row_iq4_xs, quantize_row_iq4_xs_reference,
        ggml_vec_dot_iq4_xs_q8_K, GGML_TYPE_Q8_K, 1 },
    /* [GGML_TYPE_I8]  = */ { "i8", 1, sizeof(int8_t), false, nullptr, nullptr, nullptr, nullptr, GGML_TYPE_F32, 0 },
    /* [GGML_TYPE_I16] = */ { "i16", 1, sizeof(int16_t), false, nullptr, nullptr, nullptr, nullptr, GGML_TYPE_F32, 0 },
    /* [GGML_TYPE_I32] = */ { "i32", 1, sizeof(int32_t), false, nullptr, nullptr, nullptr, nullptr, GGML_TYPE_F32, 0 },
    /* [GGML_TYPE_I64] = */ { "i64", 1, sizeof(int64_t), false, nullptr, nullptr, nullptr, nullptr, GGML_TYPE_F32, 0 },
    /* [GGML_TYPE_F64] = */ { "f64", 1, sizeof(double), false, nullptr, nullptr, nullptr, nullptr, GGML_TYPE_F32, 1 },
    /* [GGML_TYPE_IQ1_M]   = */ { "iq1_m", 256, 56, true, nullptr, nullptr, nullptr, nullptr, GGML_TYPE_Q8_K, 1 },
};

} // namespace GGML_NS

using namespace GGML_NS;

extern "C" {

// Maps the label of a whole file to one element type. The pairs are written out by name, so
// nothing depends on the two enums giving a format the same number. The result is a valid index
// into type_traits_table, but that does not promise that the type has conversion routines: see the
// lattice types below.
enum ggml_type ggml_ftype_to_ggml_type(enum ggml_ftype ftype) {
    // GGML_TYPE_COUNT stands for "no element type" until a case replaces it, so a value that
    // matches no case is caught by the assertion after the switch.
    enum ggml_type wtype = GGML_TYPE_COUNT;

    // There is no default label on purpose of coverage: a compiler with switch warnings on can
    // then report a file type that was added to the enum but not here.
    switch (ftype) {
        case GGML_FTYPE_ALL_F32:              wtype = GGML_TYPE_F32;     break;
        case GGML_FTYPE_MOSTLY_F16:           wtype = GGML_TYPE_F16;     break;
        case GGML_FTYPE_MOSTLY_Q4_0:          wtype = GGML_TYPE_Q4_0;    break;
        case GGML_FTYPE_MOSTLY_Q4_1:          wtype = GGML_TYPE_Q4_1;    break;
        case GGML_FTYPE_MOSTLY_Q5_0:          wtype = GGML_TYPE_Q5_0;    break;
        case GGML_FTYPE_MOSTLY_Q5_1:          wtype = GGML_TYPE_Q5_1;    break;
        case GGML_FTYPE_MOSTLY_Q8_0:          wtype = GGML_TYPE_Q8_0;    break;
        // These five types use blocks of 256 elements, against 32 for the Q4_0 to Q8_0 types
        // above, so a row length that suits one group may not suit the other: 4000 elements are
        // 125 blocks of 32, but 15.625 blocks of 256.
        case GGML_FTYPE_MOSTLY_Q2_K:          wtype = GGML_TYPE_Q2_K;    break;
        case GGML_FTYPE_MOSTLY_Q3_K:          wtype = GGML_TYPE_Q3_K;    break;
        case GGML_FTYPE_MOSTLY_Q4_K:          wtype = GGML_TYPE_Q4_K;    break;
        case GGML_FTYPE_MOSTLY_Q5_K:          wtype = GGML_TYPE_Q5_K;    break;
        case GGML_FTYPE_MOSTLY_Q6_K:          wtype = GGML_TYPE_Q6_K;    break;
        // The IQ1, IQ2 and IQ3 types map normally although their traits rows hold sizes and no
        // routines. Their tensors can be measured, but ggml_quantize_chunk returns 0 for them and
        // writes nothing.
        case GGML_FTYPE_MOSTLY_IQ2_XXS:       wtype = GGML_TYPE_IQ2_XXS; break;
        case GGML_FTYPE_MOSTLY_IQ2_XS:        wtype = GGML_TYPE_IQ2_XS;  break;
        case GGML_FTYPE_MOSTLY_IQ3_XXS:       wtype = GGML_TYPE_IQ3_XXS; break;
        case GGML_FTYPE_MOSTLY_IQ1_S:         wtype = GGML_TYPE_IQ1_S;   break;
        case GGML_FTYPE_MOSTLY_IQ1_M:         wtype = GGML_TYPE_IQ1_M;   break;
        // Unlike the other IQ types, the two IQ4 types have a full set of row routines. Their
        // blocks differ: 32 elements in 18 bytes for IQ4_NL, 256 elements in 136 bytes for IQ4_XS.
        case GGML_FTYPE_MOSTLY_IQ4_NL:        wtype = GGML_TYPE_IQ4_NL;  break;
        case GGML_FTYPE_MOSTLY_IQ4_XS:        wtype = GGML_TYPE_IQ4_XS;  break;
        case GGML_FTYPE_MOSTLY_IQ3_S:         wtype = GGML_TYPE_IQ3_S;   break;
        case GGML_FTYPE_MOSTLY_IQ2_S:         wtype = GGML_TYPE_IQ2_S;   break;
        // This label and the next are listed so that the switch names them, yet they have no
        // single element type to return and end at the assertion.
        case GGML_FTYPE_UNKNOWN:              wtype = GGML_TYPE_COUNT;   break;
        case GGML_FTYPE_MOSTLY_Q4_1_SOME_F16: wtype = GGML_TYPE_COUNT;   break;
    }

    // Keeps the sentinel from reaching callers: used as an index, GGML_TYPE_COUNT would read one
    // row past the end of type_traits_table.
    GGML_ASSERT(wtype != GGML_TYPE_COUNT);

    return wtype;
}

} // extern "C"
