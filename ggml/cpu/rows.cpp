// Row gather (GET_ROWS) and its scatter-add gradient (GET_ROWS_BACK), the
// diagonal matrix (DIAG), row sums (SUM_ROWS) and the SiLU gradient
// (SILU_BACK).
//
// Row indices come from the host (token ids): every index is checked against
// the rows it names before a row is read or written through it.

#include "compute.h"

#include <math.h>

namespace GGML_NS {

// -- GET_ROWS

void ggml_compute_get_rows(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src0 = dst->src[0];
    const struct ggml_tensor * src1 = dst->src[1];
    const enum ggml_type type = src0->type;

    // Stays NULL for F32, I32 and F16, which have their own cases in the copy loop below. The
    // default branch there calls it unchecked, so both switches must list the same plain types.
    ggml_to_float_t to_float = NULL;
    switch (type) {
        case GGML_TYPE_F32:
        case GGML_TYPE_I32:
        case GGML_TYPE_F16:
            break;
        default:
            if (!kernel_is_row_quantized(type)) {
                GGML_ASSERT(false);
            }
            to_float = type_traits(type).to_float;
            GGML_ASSERT(to_float != NULL);
    }
    GGML_ASSERT(src1->type == GGML_TYPE_I32);
    // Integer tables are gathered unchanged; any other accepted type comes out widened to single
    // precision.
    GGML_ASSERT(dst->type == (type == GGML_TYPE_I32 ? GGML_TYPE_I32 : GGML_TYPE_F32));
    // The type checks above run in every phase, the shape and stride checks below only in COMPUTE.
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    // index row i11 reads plane i11 of the table and index plane i12 its batch i12
    GGML_ASSERT(ne13 == 1 && ne11 <= ne02 && ne12 <= ne03);
    GGML_ASSERT(dst->ne[0] == ne00 && dst->ne[1] == ne10 && dst->ne[2] == ne11 && dst->ne[3] == ne12);
    // Elements, or blocks of a quantized type, must be packed within a row, because a row is
    // copied or decoded in one call. sizeof(float) also fits an I32 result, whose elements are 4
    // bytes too.
    GGML_ASSERT(src0->nb[0] == ggml_type_size(type) && dst->nb[0] == sizeof(float));
    GGML_ASSERT(ne00 % ggml_blck_size(type) == 0);

    int64_t ir0, ir1;
    // The threads divide the index positions, not the table rows. Position i writes a result row
    // of its own, so an index that occurs twice only means the same table row is read twice.
    kernel_block_split(ggml_nelements(src1), params->ith, params->nth, &ir0, &ir1);

    for (int64_t i = ir0; i < ir1; i++) {
        // Unfolds the flat position, i10 running fastest. With ne10 = 4 and ne11 = 3, i = 17 gives
        // i12 = 17 / 12 = 1, i11 = (17 - 12) / 4 = 1 and i10 = 17 - 12 - 4 = 1.
        const int64_t i12 = i / (ne11 * ne10);
        const int64_t i11 = (i - i12 * ne11 * ne10) / ne10;
        const int64_t i10 = i - i12 * ne11 * ne10 - i11 * ne10;

        const int64_t i01 = *(const int32_t *) ((const char *) src1->data + i10 * src1->nb[0] + i11 * src1->nb[1] +
                                                 i12 * src1->nb[2]);
        GGML_ASSERT(i01 >= 0 && i01 < ne01);

        const char * x = (const char *) src0->data + i01 * src0->nb[1] + i11 * src0->nb[2] + i12 * src0->nb[3];
        float      * y = (float *) ((char *) dst->data + i10 * dst->nb[1] + i11 * dst->nb[2] + i12 * dst->nb[3]);

        switch (type) {
            case GGML_TYPE_F32:
            case GGML_TYPE_I32:
                // A byte copy with no conversion, so I32 values keep their exact bits.
                memcpy(y, x, ne00 * sizeof(float));
                break;
            case GGML_TYPE_F16:
                ggml_fp16_to_fp32_row((const ggml_fp16_t *) x, y, ne00);
                break;
            default:
                to_float(x, y, ne00);
        }
    }
}

// -- GET_ROWS_BACK

void ggml_compute_get_rows_back(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src0 = dst->src[0];
    const struct ggml_tensor * src1 = dst->src[1];
    if (src0->type != GGML_TYPE_F32 && src0->type != GGML_TYPE_F16) {
        GGML_ASSERT(false);
    }
    GGML_ASSERT(params->ith == 0);
    GGML_ASSERT(ggml_is_contiguous(dst));
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    // the indices are read as one flat array
    GGML_ASSERT(src1->type == GGML_TYPE_I32 && ggml_is_contiguous(src1));

    // COMPUTE only adds into the result, so it depends on this pass having cleared it first. Rows
    // that no index names keep these zeros. The clear is one flat memset, which is why the result
    // must be contiguous.
    if (params->type == GGML_TASK_TYPE_INIT) {
        memset(dst->data, 0, ggml_nbytes(dst));
    }
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }

    const int64_t nc = src0->ne[0];
    const int64_t nr = ggml_nelements(src1);
    GGML_ASSERT(dst->ne[0] == nc);
    if (src0->type == GGML_TYPE_F32) {
        GGML_ASSERT(src0->nb[0] == sizeof(float));
    } else {
        GGML_ASSERT(src0->nb[0] == sizeof(ggml_fp16_t));
    }
    // Row i of src0 belongs to index i, so src0 needs at least nr rows; further ones are not read.
    GGML_ASSERT(nr <= ggml_nrows(src0));

    const int32_t * index = (const int32_t *) src1->data;
    const int64_t   ne1   = dst->ne[1];
    // A full pass of its own, so that a bad index stops the run before any row has been added to.
    for (int64_t i = 0; i < nr; i++) {
        const int32_t r = index[i];
        GGML_ASSERT(r >= 0 && r < ne1);
    }

    // one thread: several indices may name the same result row
    for (int64_t i = 0; i < nr; i++) {
        // The index selects along dimension 1 only. For indices {2, 0, 2}, result row 2 ends as
        // src0 row 0 + row 2, result row 0 takes src0 row 1, and result row 1 stays zero.
        float * y = (float *) ((char *) dst->data + index[i] * dst->nb[1]);
        const char * x = kernel_row(src0, i);
        if (src0->type == GGML_TYPE_F32) {
            ggml_vec_add_f32((int) nc, y, y, (const float *) x);
        } else {
            const ggml_fp16_t * h = (const ggml_fp16_t *) x;
            for (int64_t j = 0; j < nc; j++) {
                y[j] += GGML_FP16_TO_FP32(h[j]);
            }
        }
    }
}

// -- DIAG

void ggml_compute_diag(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src0 = dst->src[0];
    if (src0->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }
    GGML_ASSERT(params->ith == 0);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    const size_t  nb00 = src0->nb[0], nb0 = dst->nb[0];
    // Each vector of n values becomes an n x n plane, so both leading result dimensions equal
    // ne00, and the outer two carry over.
    GGML_ASSERT(ne00 == ne0);
    GGML_ASSERT(ne00 == ne1);
    GGML_ASSERT(ne01 == 1);
    GGML_ASSERT(ne02 == ne2);
    GGML_ASSERT(ne03 == ne3);
    GGML_ASSERT(nb00 == sizeof(float));
    GGML_ASSERT(nb0 == sizeof(float));

    for (int64_t i3 = 0; i3 < ne3; i3++) {
        for (int64_t i2 = 0; i2 < ne2; i2++) {
            const float * v = (const float *) ((const char *) src0->data + i2 * src0->nb[2] + i3 * src0->nb[3]);
            for (int64_t i1 = 0; i1 < ne1; i1++) {
                float * y = (float *) ((char *) dst->data + i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3]);
                // The result is not cleared beforehand, so each row is zeroed here, and this must
                // come before its diagonal element is stored. Row 1 of a vector of 3 becomes 0,
                // v[1], 0.
                for (int64_t i0 = 0; i0 < ne0; i0++) {
                    y[i0] = 0.0f;
                }
                y[i1] = v[i1];
            }
        }
    }
}

// -- SUM_ROWS

void ggml_compute_sum_rows(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src0 = dst->src[0];
    if (src0->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }
    GGML_ASSERT(params->ith == 0);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    GGML_ASSERT(src0->nb[0] == sizeof(float));
    GGML_ASSERT(dst->nb[0] == sizeof(float));
    // Only the first dimension collapses. The other three match, so the same flat row number ir
    // names corresponding rows of source and result.
    GGML_ASSERT(ne0 == 1);
    GGML_ASSERT(ne1 == ne01);
    GGML_ASSERT(ne2 == ne02);
    GGML_ASSERT(ne3 == ne03);

    for (int64_t ir = 0; ir < ggml_nrows(src0); ir++) {
        // The row's sum is narrowed to float once, when it is stored, not at every addition.
        const float * x = (const float *) kernel_row(src0, ir);
        *(float *) kernel_row(dst, ir) = (float) ggml_vec_sum_f64((int) ne00, x);
    }
}

// -- SILU_BACK

void ggml_compute_silu_back(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src0 = dst->src[0];
    const struct ggml_tensor * grad = dst->src[1];
    if (src0->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }
    GGML_ASSERT(grad->type == GGML_TYPE_F32 && dst->type == GGML_TYPE_F32);
    // Rows may lie apart along dimension 1, so the loop below looks up each row's start instead of
    // running over one flat array.
    GGML_ASSERT(ggml_is_contiguous_except_dim_1(grad));
    GGML_ASSERT(ggml_is_contiguous_except_dim_1(src0));
    GGML_ASSERT(ggml_is_contiguous_except_dim_1(dst));
    GGML_ASSERT(ggml_are_same_shape(src0, dst));
    GGML_ASSERT(ggml_are_same_shape(src0, grad));
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }

    const int64_t nc = src0->ne[0];
    int64_t ir0, ir1;
    kernel_block_split(ggml_nrows(src0), params->ith, params->nth, &ir0, &ir1);
    for (int64_t ir = ir0; ir < ir1; ir++) {
        const float * x  = (const float *) kernel_row(src0, ir);
        const float * dy = (const float *) kernel_row(grad, ir);
        float       * dx = (float *) kernel_row(dst, ir);
        for (int64_t i = 0; i < nc; i++) {
            // evaluated at the half value of x, as the forward SiLU is
            const float xh = GGML_FP16_TO_FP32(GGML_FP32_TO_FP16(x[i]));
            // The logistic function of xh. For a very negative finite xh, expf overflows to
            // infinity and s becomes 0.
            const float s  = 1.0f / (1.0f + expf(-xh));
            // The derivative of x * s(x) is s + x * s * (1 - s), factored here as s * (1 + x * (1
            // - s)) and multiplied by the incoming gradient. At x = 0, s = 0.5 and dx is half of
            // dy; at x = 1, s is about 0.731 and the factor about 0.928.
            dx[i] = dy[i] * s * (1.0f + xh * (1.0f - s));
        }
    }
}

} // namespace GGML_NS
