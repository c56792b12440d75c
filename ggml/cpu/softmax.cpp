// Softmax with scale, mask and ALiBi bias, its gradient, the diagonal masks
// and the in-place ALiBi bias.

#include "compute.h"
#include "vec.h"

#include <math.h>

namespace GGML_NS {

// Splits the heads at the largest power of two not above n_head and derives one exponent step for
// each group, as alibi_slope expects them. For n_head = 12 and max_bias = 8 the split is 8, e0 =
// -8 / 8 = -1 and e1 = -4 / 8 = -0.5. n_head must be at least 1, since log2(0) gives no usable
// exponent.
void alibi_slopes_params(uint32_t n_head, float max_bias, uint32_t * n_head_log2, float * e0, float * e1) {
    const uint32_t log2_floor = (uint32_t) floor(log2((double) n_head));
    *n_head_log2 = 1u << log2_floor;
    *e0 = -max_bias / *n_head_log2;
    *e1 = -(max_bias * 0.5f) / *n_head_log2;
}

// Heads below the split use whole multiples of e0, the rest odd multiples of e1, which fall
// between them. With 12 heads and max_bias = 8, head 0 gets 2^-1, head 7 gets 2^-8, head 8 gets
// 2^-0.5 and head 9 gets 2^-1.5.
float alibi_slope(uint32_t h, uint32_t n_head_log2, float e0, float e1) {
    return h < n_head_log2 ? exp2f((float) (h + 1) * e0)
                           : exp2f((float) (2 * h - 2 * n_head_log2 + 1) * e1);
}

// The maximum is known before y is written, and each w[i] is read before y[i] is stored, so both
// may be the same row. Scores {0, 0, -inf} give exponentials 1, 1 and 0, a sum of 2 and the result
// {0.5, 0.5, 0}.
void softmax_row_ref(int nc, float * y, const float * w) {
    float max = -INFINITY;
    for (int i = 0; i < nc; i++) {
        max = fmaxf(max, w[i]);
    }
    double sum = 0.0;
    for (int i = 0; i < nc; i++) {
        // Tested before the subtraction: in a fully masked row max is -inf as well, and -inf minus
        // -inf would be NaN.
        if (w[i] == -INFINITY) {
            y[i] = 0.0f;
        } else {
            // With the maximum subtracted the exponent is at most 0, so the exponential cannot
            // overflow. The 16 bits of the difference in half precision are the table index.
            const ggml_fp16_t d = GGML_FP32_TO_FP16(w[i] - max);
            const float e = GGML_FP16_TO_FP32(table_exp_f16[d]);
            y[i] = e;
            sum += (double) e;
        }
    }
    // a row masked out entirely has nothing to normalise: it stays all zeros
    // instead of 0 * inf = NaN
    if (sum == 0.0) {
        return;
    }
    const float scale = (float) (1.0 / sum);
    for (int i = 0; i < nc; i++) {
        y[i] *= scale;
    }
}

void ggml_compute_soft_max(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src0 = dst->src[0];
    const struct ggml_tensor * src1 = dst->src[1];
    const struct ggml_tensor * src2 = dst->src[2];

    if (src0->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }
    // the mask and positions are read as floats
    GGML_ASSERT(src1 == NULL || src1->type == GGML_TYPE_F32);
    GGML_ASSERT(src2 == NULL || src2->type == GGML_TYPE_F32);

    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }

    const float scale    = get_op_params_f32(dst, 0);
    const float max_bias = get_op_params_f32(dst, 1);

    const int64_t ne00 = src0->ne[0];
    const int64_t ne01 = src0->ne[1];
    const int64_t ne02 = src0->ne[2];
    // The mask may have fewer rows than src0; its rows then repeat.
    const int64_t ne11 = src1 ? src1->ne[1] : 1;

    uint32_t n_head_log2;
    float e0, e1;
    alibi_slopes_params((uint32_t) ne02, max_bias, &n_head_log2, &e0, &e1);

    const int nc = (int) ne00;

    int64_t ir0, ir1;
    kernel_block_split(ggml_nrows(src0), params->ith, params->nth, &ir0, &ir1);

    // The scaled and biased scores are built here, so src0 is not modified, and a row is fully
    // read before its result is written.
    float * wp = kernel_scratch_row(params, nc);

    // Positions matter only with a positive max_bias. Without one, pos stays null and the slopes
    // computed above go unused.
    const float * pos = (max_bias > 0.0f && src2) ? (const float *) src2->data : NULL;
    GGML_ASSERT(max_bias <= 0.0f || pos != NULL);

    for (int64_t i1 = ir0; i1 < ir1; i1++) {
        // i1 counts rows across all higher dimensions but is stepped by nb[1] alone, so the
        // matrices must follow each other without gaps.
        const float * sp = (const float *) ((const char *) src0->data + (size_t) i1 * src0->nb[1]);
        float * dp = (float *) ((char *) dst->data + (size_t) i1 * dst->nb[1]);

        for (int i = 0; i < nc; i++) {
            wp[i] = sp[i] * scale;
        }
        if (src1) {
            // The mask is added after scaling, so scale does not affect it. With 4 mask rows, row
            // 9 uses mask row 1.
            const float * mp = (const float *) ((const char *) src1->data + (size_t) (i1 % ne11) * src1->nb[1]);
            for (int i = 0; i < nc; i++) {
                wp[i] += mp[i];
            }
        }
        if (pos) {
            // The head is the matrix the row lies in, starting again for each batch: with ne01 = 4
            // and ne02 = 3, row 9 is head 2 and row 13 is head 0.
            const uint32_t h = (uint32_t) ((i1 / ne01) % ne02);
            const float slope = alibi_slope(h, n_head_log2, e0, e1);
            for (int i = 0; i < nc; i++) {
                wp[i] = wp[i] + slope * pos[i];
            }
        }
        softmax_row_ref(nc, dp, wp);
    }
}

void ggml_compute_soft_max_back(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src0 = dst->src[0]; // dy
    const struct ggml_tensor * src1 = dst->src[1]; // y

    if (src0->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }
    GGML_ASSERT(src1->type == GGML_TYPE_F32 && dst->type == GGML_TYPE_F32);
    GGML_ASSERT(ggml_is_contiguous(src0));
    GGML_ASSERT(ggml_is_contiguous(src1));
    GGML_ASSERT(ggml_is_contiguous(dst));
    GGML_ASSERT(ggml_are_same_shape(src0, dst));
    GGML_ASSERT(ggml_are_same_shape(src1, dst));

    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }

    const int nc = (int) src0->ne[0];

    int64_t ir0, ir1;
    kernel_block_split(ggml_nrows(src0), params->ith, params->nth, &ir0, &ir1);

    for (int64_t i1 = ir0; i1 < ir1; i1++) {
        const float * dy = (const float *) ((const char *) src0->data + (size_t) i1 * src0->nb[1]);
        const float * y  = (const float *) ((const char *) src1->data + (size_t) i1 * src1->nb[1]);
        float * dx = (float *) ((char *) dst->data + (size_t) i1 * dst->nb[1]);

        // dx = y * (dy - dot(y, dy)); the destination may alias dy
        float dot_y_dy = 0.0f;
        // The dot product must be finished before dx[0] is stored, because that store may
        // overwrite dy. For y = {0.25, 0.75} and dy = {1, 0} it is 0.25, giving dx = {0.1875,
        // -0.1875}.
        ggml_vec_dot_f32_f32(nc, &dot_y_dy, 0, y, 0, dy, 0, 1);
        for (int i = 0; i < nc; i++) {
            dx[i] = (dy[i] - dot_y_dy) * y[i];
        }
    }
}

// Works in two phases: INIT copies the source unless the operation is in place, then COMPUTE
// overwrites just the entries to the right of the shifted diagonal. The copy must be complete
// before a thread starts COMPUTE, or it would undo masked entries.
static void diag_mask(const struct ggml_compute_params * params, struct ggml_tensor * dst, float value) {
    const struct ggml_tensor * src0 = dst->src[0];

    const int n_past = get_op_params_i32(dst, 0);
    GGML_ASSERT(n_past >= 0);

    const bool inplace = src0->data == dst->data;

    if (params->type == GGML_TASK_TYPE_INIT && !inplace) {
        if (params->ith != 0) {
            return;
        }
        GGML_ASSERT(ggml_nelements(dst) == ggml_nelements(src0));
        GGML_ASSERT(ggml_is_contiguous(dst) && ggml_is_contiguous(src0));
        memcpy(dst->data, src0->data, ggml_nbytes(dst));
    }

    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }

    const int n  = (int) ggml_nrows(src0);
    const int nc = (int) src0->ne[0];
    const int nr = (int) src0->ne[1];
    const int nz = n / nr;

    GGML_ASSERT(dst->nb[0] == sizeof(float));
    GGML_ASSERT(src0->nb[0] == sizeof(float));

    for (int k = 0; k < nz; k++) {
        // Rows are dealt out in turn, which evens out the work, as earlier rows have more entries
        // to mask.
        for (int j = params->ith; j < nr; j += params->nth) {
            for (int i = n_past; i < nc; i++) {
                // With n_past = 2, row 1 keeps columns 0 to 3 and is masked from column 4 on.
                if (i > n_past + j) {
                    *(float *) ((char *) dst->data + k * dst->nb[2] + j * dst->nb[1] + i * dst->nb[0]) = value;
                }
            }
        }
    }
}

// An entry of -inf becomes an exact 0 in softmax_row_ref.
void ggml_compute_diag_mask_inf(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    if (dst->src[0]->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }
    diag_mask(params, dst, -INFINITY);
}

void ggml_compute_diag_mask_zero(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    if (dst->src[0]->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }
    diag_mask(params, dst, 0.0f);
}

// The loops are not divided by ith and nth, and each element is updated from its own old value, so
// COMPUTE must run on one thread; a second pass would add the bias twice.
void ggml_compute_alibi(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src0 = dst->src[0];

    if (src0->type != GGML_TYPE_F32 && src0->type != GGML_TYPE_F16) {
        GGML_ASSERT(false);
    }

    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }

    const int   n_head   = get_op_params_i32(dst, 1);
    const float max_bias = get_op_params_f32(dst, 2);

    const int64_t ne0 = src0->ne[0];
    const int64_t ne1 = src0->ne[1];
    const int64_t ne2 = src0->ne[2];
    const size_t nb0 = src0->nb[0];
    const size_t nb1 = src0->nb[1];
    const size_t nb2 = src0->nb[2];

    if (src0->type == GGML_TYPE_F32) {
        GGML_ASSERT(nb0 == sizeof(float));
    } else {
        GGML_ASSERT(nb0 == sizeof(ggml_fp16_t));
    }
    GGML_ASSERT(n_head == ne2);

    uint32_t n_head_log2;
    float e0, e1;
    alibi_slopes_params((uint32_t) n_head, max_bias, &n_head_log2, &e0, &e1);

    const int64_t n_planes = ggml_nrows(src0) / ne1;

    // addressed through the source's strides: the result is a view of it
    for (int64_t k = 0; k < n_planes; k++) {
        // One slope serves a whole plane, and the bias grows with the column: with 8 heads and
        // max_bias = 8, plane 0 has slope 0.5 and column 3 gains 1.5.
        const float m_k = alibi_slope((uint32_t) k, n_head_log2, e0, e1);
        for (int64_t j = 0; j < ne1; j++) {
            for (int64_t i = 0; i < ne0; i++) {
                char * p = (char *) dst->data + i * nb0 + j * nb1 + k * nb2;
                if (src0->type == GGML_TYPE_F32) {
                    float * x = (float *) p;
                    *x = i * m_k + *x;
                } else {
                    ggml_fp16_t * x = (ggml_fp16_t *) p;
                    *x = GGML_FP32_TO_FP16(i * m_k + GGML_FP16_TO_FP32(*x));
                }
            }
        }
    }
}

} // namespace GGML_NS
