// The quantization front door: argument checks, run-time tables, and the
// hand-over of whole rows to the per-type chunk quantizers.

#include "ggml-impl.h"
#include "ggml-quants.h"

namespace GGML_NS {

bool is_lattice_iquant(enum ggml_type type) {
    switch (type) {
        case GGML_TYPE_IQ2_XXS:
        case GGML_TYPE_IQ2_XS:
        case GGML_TYPE_IQ2_S:
        case GGML_TYPE_IQ3_XXS:
        case GGML_TYPE_IQ3_S:
        case GGML_TYPE_IQ1_S:
        case GGML_TYPE_IQ1_M:
            return true;
        default:
            return false;
    }
}

} // namespace GGML_NS

using namespace GGML_NS;

extern "C" {

bool ggml_quantize_requires_imatrix(enum ggml_type type) {
    return type == GGML_TYPE_IQ2_XXS || type == GGML_TYPE_IQ2_XS || type == GGML_TYPE_IQ1_S;
}

// Only the lattice i-quants need run-time grids, and ggml_quantize_chunk
// refuses them, so no type has a table to build.
void ggml_quantize_init(enum ggml_type type) {
    GGML_UNUSED(type);
}

void ggml_quantize_free(void) {
    // No grid is ever built, so there is nothing to release; the critical
    // section still orders this call against concurrent initialisations.
    critical_section_start();
    critical_section_end();
}

size_t ggml_quantize_chunk(enum ggml_type type, const float * src, void * dst, int64_t start, int64_t nrows,
                           int64_t n_per_row, const float * imatrix) {
    // a retired slot or an empty row would otherwise divide by zero below
    GGML_ASSERT(type >= 0 && type < GGML_TYPE_COUNT && ggml_blck_size(type) > 0);
    GGML_ASSERT(start >= 0 && nrows >= 0 && n_per_row > 0);

    // refused before the placement checks, with or without importance
    // weights (the three types that would require them are among these): a
    // caller asking for one learns it here, and nothing is written
    if (is_lattice_iquant(type)) {
        fprintf(stderr, "%s: type %s cannot be quantized: the lattice tables of this i-quant are not in this build\n",
                __func__, ggml_type_name(type));
        return 0;
    }

    GGML_ASSERT(start % type_traits(type).blck_size == 0);
    GGML_ASSERT(start % n_per_row == 0);

    ggml_quantize_init(type);

    const int64_t start_row = start / n_per_row;
    const size_t  row_size  = ggml_row_size(type, n_per_row);
    char * const  qdst      = (char *) dst + start_row * row_size;
    const float * qsrc      = src + start;

    size_t result = 0;

    switch (type) {
        case GGML_TYPE_F32: {
            const size_t size = sizeof(float) * (size_t) (nrows * n_per_row);
            memcpy((float *) dst + start, qsrc, size);
            result = size;
            break;
        }
        case GGML_TYPE_F16:
            ggml_fp32_to_fp16_row(qsrc, (ggml_fp16_t *) dst + start, nrows * n_per_row);
            result = sizeof(ggml_fp16_t) * (size_t) (nrows * n_per_row);
            break;

        case GGML_TYPE_Q4_0: result = quantize_q4_0(qsrc, qdst, nrows, n_per_row, imatrix); break;
        case GGML_TYPE_Q4_1: result = quantize_q4_1(qsrc, qdst, nrows, n_per_row, imatrix); break;
        case GGML_TYPE_Q5_0: result = quantize_q5_0(qsrc, qdst, nrows, n_per_row, imatrix); break;
        case GGML_TYPE_Q5_1: result = quantize_q5_1(qsrc, qdst, nrows, n_per_row, imatrix); break;
        case GGML_TYPE_Q8_0: result = quantize_q8_0(qsrc, qdst, nrows, n_per_row, imatrix); break;
        case GGML_TYPE_Q2_K: result = quantize_q2_K(qsrc, qdst, nrows, n_per_row, imatrix); break;
        case GGML_TYPE_Q3_K: result = quantize_q3_K(qsrc, qdst, nrows, n_per_row, imatrix); break;
        case GGML_TYPE_Q4_K: result = quantize_q4_K(qsrc, qdst, nrows, n_per_row, imatrix); break;
        case GGML_TYPE_Q5_K: result = quantize_q5_K(qsrc, qdst, nrows, n_per_row, imatrix); break;
        case GGML_TYPE_Q6_K: result = quantize_q6_K(qsrc, qdst, nrows, n_per_row, imatrix); break;
        case GGML_TYPE_IQ4_NL: result = quantize_iq4_nl(qsrc, qdst, nrows, n_per_row, imatrix); break;
        case GGML_TYPE_IQ4_XS: result = quantize_iq4_xs(qsrc, qdst, nrows, n_per_row, imatrix); break;

        default:
            // partner formats, integer and retired types: nothing is written,
            // which the check below refuses unless nothing was asked for
            break;
    }

    GGML_ASSERT(result == nrows * row_size);

    return result;
}

} // extern "C"
