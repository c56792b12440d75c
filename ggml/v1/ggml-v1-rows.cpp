// GET_ROWS from F32, F16 and the 4-bit rows, and the copies of DUP and CPY
// (F16 and F32 sources into a contiguous F16 or F32 destination, in src0's
// logical element order) of the first generation.

#include "ggml-v1-kernels.h"

namespace ggml_v1 {

// Row indices come from token lists: one outside the matrix stops here
// instead of reading past it.
void compute_forward_get_rows(const params_t * params, const tensor * src0, const tensor * src1, tensor * dst) {
    const ggml_v1_type type = src0->type;
    // The type is tested before the phase, so computing is asked only for a type that was taken.
    if (!kernel_takes(type, type == GGML_V1_TYPE_F32 || type == GGML_V1_TYPE_F16 || type == GGML_V1_TYPE_Q4_0 ||
                                type == GGML_V1_TYPE_Q4_1) ||
        !computing(params)) {
        return;
    }
    const int nc = src0->ne[0];
    const int nr = nelements(src1);
    for (int i = 0; i < nr; ++i) {
        const int r = ((const int32_t *) src1->data)[i];
        GGML_V1_ASSERT(r >= 0 && r < src0->ne[1]);
        // The index is widened before the multiplication, so offsets past 2 GiB do not overflow.
        // Rows may lie apart by any stride, but the values within a row are read as adjacent.
        const char * x = (const char *) src0->data + (size_t) r * src0->nb[1];
        float *      y = at<float>(dst, (size_t) i * dst->nb[1]);
        switch (type) {
            case GGML_V1_TYPE_F32:
                memcpy(y, x, sizeof(float) * (size_t) nc);
                break;
            case GGML_V1_TYPE_F16:
                for (int j = 0; j < nc; ++j) {
                    y[j] = ggml_v1_table_f32_f16[((const ggml_v1_fp16_t *) x)[j]];
                }
                break;
            case GGML_V1_TYPE_Q4_0:
                dequantize_row_q4_0(x, y, nc);
                break;
            // Of the four types listed in the check above, only Q4_1 is left here.
            default:
                dequantize_row_q4_1(x, y, nc);
                break;
        }
    }
}

// Converts n adjacent elements between F32 and F16. Types are not checked: when they differ, the
// source is taken to be the other of the two, so callers must rule out anything else.
static void convert(const char * x, ggml_v1_type from, char * y, ggml_v1_type to, int n) {
    if (from == to) {
        memcpy(y, x, (size_t) n * type_size(from));
    } else if (to == GGML_V1_TYPE_F32) {
        for (int i = 0; i < n; ++i) {
            ((float *) y)[i] = ggml_v1_table_f32_f16[((const ggml_v1_fp16_t *) x)[i]];
        }
    } else {
        for (int i = 0; i < n; ++i) {
            ((ggml_v1_fp16_t *) y)[i] = fp32_to_fp16(((const float *) x)[i]);
        }
    }
}

// Walks src0 by its strides, dimension 0 fastest, and packs the elements one after another into
// dst. Only the element counts must agree, not the shapes.
void compute_forward_dup(const params_t * params, const tensor * src0, tensor * dst) {
    if (!kernel_takes(src0->type, src0->type == GGML_V1_TYPE_F32 || src0->type == GGML_V1_TYPE_F16)) {
        return;
    }
    // One running write position covers the whole destination, so the work is not split between
    // tasks. These checks come before the phase test and so hold in every phase.
    GGML_V1_ASSERT(params->ith == 0);
    GGML_V1_ASSERT(ggml_v1_is_contiguous(dst));
    GGML_V1_ASSERT(ggml_v1_nelements(dst) == ggml_v1_nelements(src0));
    if (!computing(params)) {
        return;
    }
    // The destination is already known to be contiguous, so with equal types the logical order is
    // the memory order and one copy does.
    if (ggml_v1_is_contiguous(src0) && src0->type == dst->type) {
        memcpy(dst->data, src0->data, (size_t) nelements(dst) * type_size(src0->type));
        return;
    }
    if (dst->type != GGML_V1_TYPE_F32 && dst->type != GGML_V1_TYPE_F16) {
        GGML_V1_ASSERT(false);
    }
    const size_t esize0 = type_size(src0->type);
    const size_t esize  = type_size(dst->type);
    char *       y      = (char *) dst->data;
    for (int i03 = 0; i03 < src0->ne[3]; ++i03) {
        for (int i02 = 0; i02 < src0->ne[2]; ++i02) {
            for (int i01 = 0; i01 < src0->ne[1]; ++i01) {
                const char * x = (const char *) src0->data + i01 * src0->nb[1] + i02 * src0->nb[2] + i03 * src0->nb[3];
                // Rows with adjacent elements convert in one call. A transposed F32 matrix with 4
                // values per original row has nb[0] 16 instead of 4, so its elements go one by
                // one.
                if (src0->nb[0] == esize0) {
                    convert(x, src0->type, y, dst->type, src0->ne[0]);
                    y += esize * (size_t) src0->ne[0];
                } else {
                    for (int i00 = 0; i00 < src0->ne[0]; ++i00) {
                        convert(x + i00 * src0->nb[0], src0->type, y, dst->type, 1);
                        y += esize;
                    }
                }
            }
        }
    }
}

} // namespace ggml_v1
