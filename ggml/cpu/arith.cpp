// Small element-wise and reduction kernels: SQR, SQRT, LOG, SUM, MEAN,
// ARGMAX, SCALE, CLAMP, LEAKY_RELU and CONCAT.
//
// Rows are reached through all four strides and elements through nb[0]
// wherever the operation allows strided data; where a layout is required it
// is asserted before anything is read.

#include "compute.h"

#include <math.h>

namespace GGML_NS {

// -- row primitive

void ggml_vec_scale_f32(int n, float * y, const float * x, float v) {
    // The eight-lane loop leaves up to seven elements to the scalar loop: n = 19 takes two vector
    // steps to i = 16 and then three single ones. Loads and stores are the unaligned kind, so a
    // row may start at an address that is not a multiple of 32.
    const __m256 vv = _mm256_set1_ps(v);
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        // The load is complete before the store, so y may be the same row as x, which in-place
        // scaling relies on.
        _mm256_storeu_ps(y + i, _mm256_mul_ps(_mm256_loadu_ps(x + i), vv));
    }
    for (; i < n; i++) {
        y[i] = x[i] * v;
    }
}

// Scalar form of the same scaling, one multiplication per element without vector steps.
void ggml_vec_scale_f32_ref(int n, float * y, const float * x, float v) {
    for (int i = 0; i < n; i++) {
        y[i] = x[i] * v;
    }
}

// -- element-wise

static void check_same_f32(const struct ggml_tensor * src0, const struct ggml_tensor * dst) {
    // Callers run these checks before they look at the task type, so a mismatch stops the first
    // phase that reaches the kernel.
    if (src0->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    GGML_ASSERT(ggml_are_same_shape(src0, dst));
}

void ggml_compute_sqr(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src0 = dst->src[0];
    check_same_f32(src0, dst);
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }
    // Passes 0 and 1 where the clamp kernel passes params->ith and params->nth, so the mapping is
    // asked for the full row range as one share. The sqrt, log and leaky ReLU kernels do the same.
    kernel_map_rows_f32(src0, dst, 0, ggml_nrows(src0), 1, [](float x) { return x * x; });
}

void ggml_compute_sqrt(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src0 = dst->src[0];
    check_same_f32(src0, dst);
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }
    kernel_map_rows_f32(src0, dst, 0, ggml_nrows(src0), 1, [](float x) { return sqrtf(x); });
}

void ggml_compute_log(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src0 = dst->src[0];
    if (src0->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }
    // The tensor is handled as one undivided share, so a caller with a non-zero ith is rejected,
    // in whichever phase it comes.
    GGML_ASSERT(params->ith == 0);
    GGML_ASSERT(ggml_are_same_shape(src0, dst));
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }
    // Unlike the square and square root kernels, this one requires packed elements in both
    // tensors, and tests that in the compute phase alone.
    GGML_ASSERT(dst->nb[0] == sizeof(float));
    GGML_ASSERT(src0->nb[0] == sizeof(float));
    kernel_map_rows_f32(src0, dst, 0, ggml_nrows(src0), 1, [](float x) { return logf(x); });
}

void ggml_compute_leaky_relu(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src0 = dst->src[0];
    check_same_f32(src0, dst);
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }
    const float s = get_op_params_f32(dst, 0);
    kernel_map_rows_f32(src0, dst, 0, ggml_nrows(src0), 1, [s](float x) {
        // Splits x so that one expression covers both signs: with s = 0.1, x = -2 gives pos = 0
        // and neg = -2, hence -0.2, while x = 3 gives 3. fmaf rounds once, after the addition.
        const float pos = x > 0.0f ? x : 0.0f;
        const float neg = x < 0.0f ? x : 0.0f;
        return fmaf(s, neg, pos);
    });
}

void ggml_compute_clamp(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src0 = dst->src[0];
    check_same_f32(src0, dst);
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }
    const float lo = get_op_params_f32(dst, 0);
    const float hi = get_op_params_f32(dst, 1);

    const size_t nb0  = dst->nb[0];
    const size_t nb00 = src0->nb[0];
    GGML_ASSERT(nb0 == sizeof(float));
    GGML_ASSERT(nb00 == sizeof(float));

    // lo > hi gives lo everywhere: the upper bound is applied first
    kernel_map_rows_f32(src0, dst, params->ith, ggml_nrows(src0), params->nth, [lo, hi](float x) {
        // With lo = 0 and hi = 6, x = 9 becomes 6 and x = -1 becomes 0. A NaN fails x < hi and so
        // takes hi.
        const float m = x < hi ? x : hi;
        return m > lo ? m : lo;
    });
}

void ggml_compute_scale(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src0 = dst->src[0];
    if (src0->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }
    // ggml_vec_scale_f32 takes no stride, so a row has to be a packed run of floats; the
    // contiguity test covers that for both tensors.
    GGML_ASSERT(ggml_is_contiguous(src0));
    GGML_ASSERT(ggml_is_contiguous(dst));
    GGML_ASSERT(ggml_are_same_shape(src0, dst));
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }
    const float v  = get_op_params_f32(dst, 0);
    const int   nc = (int) src0->ne[0];

    int64_t ir0, ir1;
    // Each thread works on its own range from ir0 up to but not including ir1, so no two write the
    // same row. An empty range skips the loop.
    kernel_block_split(ggml_nrows(src0), params->ith, params->nth, &ir0, &ir1);
    for (int64_t ir = ir0; ir < ir1; ir++) {
        // in place the row is scaled where it stands
        ggml_vec_scale_f32(nc, (float *) kernel_row(dst, ir), (const float *) kernel_row(src0, ir), v);
    }
}

// -- reductions

void ggml_compute_sum(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src0 = dst->src[0];
    switch (src0->type) {
        case GGML_TYPE_F32:
        case GGML_TYPE_F16:
            break;
        default:
            GGML_ASSERT(false);
    }
    GGML_ASSERT(dst->type == src0->type);
    GGML_ASSERT(ggml_is_scalar(dst));
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }

    const int64_t nc   = src0->ne[0];
    const size_t  nb00 = src0->nb[0];
    const int64_t nr   = ggml_nrows(src0);

    if (src0->type == GGML_TYPE_F32) {
        // Accumulates in double because single precision stops counting at large totals:
        // 16777216.0f + 1.0f is still 16777216.0f. Rounding to float happens once, at the end.
        double total = 0.0;
        for (int64_t ir = 0; ir < nr; ir++) {
            const char * x = kernel_row(src0, ir);
            double row = 0.0;
            for (int64_t j = 0; j < nc; j++) {
                row += (double) *(const float *) (x + j * nb00);
            }
            total += row;
        }
        *(float *) dst->data = (float) total;
    } else {
        // half sums stay single precision
        float total = 0.0f;
        // Elements are widened to float one by one and the total is narrowed once at the end. A
        // total well beyond 65504, the largest finite half, is stored as infinity.
        for (int64_t ir = 0; ir < nr; ir++) {
            const char * x = kernel_row(src0, ir);
            float row = 0.0f;
            for (int64_t j = 0; j < nc; j++) {
                row += GGML_FP16_TO_FP32(*(const ggml_fp16_t *) (x + j * nb00));
            }
            total += row;
        }
        *(ggml_fp16_t *) dst->data = GGML_FP32_TO_FP16(total);
    }
}

void ggml_compute_mean(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src0 = dst->src[0];
    if (src0->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    // dst keeps the outer extents of src0, so row ir of the one belongs to row ir of the other and
    // kernel_row serves both.
    GGML_ASSERT(dst->ne[0] == 1 && dst->ne[1] == src0->ne[1] && dst->ne[2] == src0->ne[2] &&
                dst->ne[3] == src0->ne[3]);
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }

    const int64_t nc   = src0->ne[0];
    const size_t  nb00 = src0->nb[0];
    // The cast further down binds tighter than the product, so the double sum is first rounded to
    // float and then multiplied by this rounded reciprocal. The last bit can differ from a true
    // division, for example with nc = 10.
    const float   r    = 1.0f / (float) nc;

    for (int64_t ir = 0; ir < ggml_nrows(src0); ir++) {
        const char * x = kernel_row(src0, ir);
        double s = 0.0;
        for (int64_t j = 0; j < nc; j++) {
            s += (double) *(const float *) (x + j * nb00);
        }
        *(float *) kernel_row(dst, ir) = (float) s * r;
    }
}

void ggml_compute_argmax(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src0 = dst->src[0];
    if (src0->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }
    GGML_ASSERT(dst->type == GGML_TYPE_I32);
    // The loops walk dimensions 0 and 1 alone, so deeper tensors are rejected instead of being
    // read in part.
    GGML_ASSERT(ggml_is_matrix(src0));
    GGML_ASSERT(dst->ne[0] == src0->ne[1]);
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }

    const int64_t ne00 = src0->ne[0];
    const size_t  nb00 = src0->nb[0];

    for (int64_t i01 = 0; i01 < src0->ne[1]; i01++) {
        const char * x = (const char *) src0->data + i01 * src0->nb[1];
        // Starting from -INFINITY lets the first ordinary value take over, even if it is -INFINITY
        // itself. The row {3, 7, 7} ends with index 2, and an empty row keeps index 0.
        float   best  = -INFINITY;
        int32_t index = 0;
        for (int64_t k = 0; k < ne00; k++) {
            const float v = *(const float *) (x + k * nb00);
            if (!(best > v)) {
                best = v;
            }
            // equal maxima: the last position holding the maximum wins
            if (best == v) {
                index = (int32_t) k;
            }
        }
        *(int32_t *) ((char *) dst->data + i01 * dst->nb[0]) = index;
    }
}

// -- concatenation along dimension 2

void ggml_compute_concat(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src0 = dst->src[0];
    const struct ggml_tensor * src1 = dst->src[1];
    switch (src0->type) {
        case GGML_TYPE_F32:
        case GGML_TYPE_I32:
            break;
        default:
            GGML_ASSERT(false);
    }
    // both operands and the result are copied as 4-byte words
    GGML_ASSERT(ggml_type_size(src1->type) == sizeof(float) && ggml_type_size(dst->type) == sizeof(float));
    // Equal extents in dimensions 0, 1 and 3, and dimension 2 extents that add up, keep both
    // source addresses below within their tensors.
    GGML_ASSERT(src0->ne[0] == dst->ne[0] && src1->ne[0] == dst->ne[0] &&
                src0->ne[1] == dst->ne[1] && src1->ne[1] == dst->ne[1] &&
                src0->ne[3] == dst->ne[3] && src1->ne[3] == dst->ne[3] &&
                src0->ne[2] + src1->ne[2] == dst->ne[2]);
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }

    const size_t nb0  = dst->nb[0];
    const size_t nb10 = src1->nb[0];
    // Whole rows are moved with memcpy, so elements must be packed in all three tensors. The outer
    // strides stay free, so permuted outer dimensions are fine.
    GGML_ASSERT(src0->nb[0] == sizeof(float));
    GGML_ASSERT(nb0 == sizeof(float));
    GGML_ASSERT(nb10 == sizeof(float));

    const int64_t ne02 = src0->ne[2];

    for (int64_t i3 = 0; i3 < dst->ne[3]; i3++) {
        // Planes are dealt out in turn: with nth = 3, thread 1 takes i2 = 1, 4, 7 and so on, so
        // threads write different planes.
        for (int64_t i2 = params->ith; i2 < dst->ne[2]; i2 += params->nth) {
            for (int64_t i1 = 0; i1 < dst->ne[1]; i1++) {
                char * y = (char *) dst->data + i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3];
                // The index along dimension 2 chooses the operand: with ne02 = 3, plane 2 comes
                // from plane 2 of src0 and plane 4 from plane 4 - 3 = 1 of src1.
                const char * x = i2 < ne02
                    ? (const char *) src0->data + i1 * src0->nb[1] + i2 * src0->nb[2] + i3 * src0->nb[3]
                    : (const char *) src1->data + i1 * src1->nb[1] + (i2 - ne02) * src1->nb[2] + i3 * src1->nb[3];
                memcpy(y, x, dst->ne[0] * sizeof(float));
            }
        }
    }
}

} // namespace GGML_NS
