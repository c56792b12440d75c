// Pooling, nearest-neighbour upscaling, zero padding and the index sort of
// rows.

#include "compute.h"

namespace GGML_NS {

// Starting value of a maximum. Since a value replaces it only when strictly greater, it is also
// the result of a window that holds no source element, or only negative infinities or NaNs.
static const float POOL_MAX_INIT = -3.4028235e38f; // the most negative finite float

void ggml_compute_pool_1d(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src = dst->src[0];

    const enum ggml_op_pool op = (enum ggml_op_pool) get_op_params_i32(dst, 0);
    const int k0 = get_op_params_i32(dst, 1);
    const int s0 = get_op_params_i32(dst, 2);
    const int p0 = get_op_params_i32(dst, 3);
    GGML_ASSERT(p0 == 0);
    // With no padding and a stride equal to the window, the windows lie end to end, which is what
    // lets the loop below walk the source with a single counter.
    GGML_ASSERT(k0 == s0);
    GGML_ASSERT(src->type == GGML_TYPE_F32 && dst->type == GGML_TYPE_F32);
    // every output reads k0 elements of its row
    GGML_ASSERT((int64_t) dst->ne[0] * k0 <= src->ne[0]);
    GGML_ASSERT(ggml_nrows(dst) == ggml_nrows(src));

    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }

    const int64_t rs = dst->ne[0];
    const int64_t nr = ggml_nrows(src);
    for (int64_t r = 0; r < nr; r++) {
        const char * srow = kernel_row(src, r);
        float * drow = (float *) kernel_row(dst, r);
        // Runs on from window to window and restarts only with the row. With k0 = 2, output 0
        // reads elements 0 and 1, output 1 reads 2 and 3. In a row of 5 with two outputs, element
        // 4 is not read.
        int64_t j = 0;
        for (int64_t i = 0; i < rs; i++) {
            float out;
            switch (op) {
                case GGML_OP_POOL_MAX: out = POOL_MAX_INIT; break;
                case GGML_OP_POOL_AVG: out = 0.0f; break;
                default: GGML_ASSERT(false);
            }
            for (int ki = 0; ki < k0; ki++) {
                // Steps by nb[0], so the source elements need not be packed.
                const float v = *(const float *) (srow + j * src->nb[0]);
                if (op == GGML_OP_POOL_MAX) {
                    if (v > out) {
                        out = v;
                    }
                } else {
                    out += v;
                }
                j++;
            }
            if (op == GGML_OP_POOL_AVG) {
                // Only the average is scaled: a window of 2 and 6 sums to 8 and gives 4.
                out *= 1.0f / k0;
            }
            *(float *) ((char *) drow + i * dst->nb[0]) = out;
        }
    }
}

void ggml_compute_pool_2d(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src = dst->src[0];

    GGML_ASSERT(src->type == GGML_TYPE_F32);
    // The work is not divided among threads, so only thread 0 may enter; this holds for every task
    // type, as the check comes before the phase test.
    GGML_ASSERT(params->ith == 0);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);

    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }

    const enum ggml_op_pool op = (enum ggml_op_pool) get_op_params_i32(dst, 0);
    // Index 0 of window, stride and padding belongs to dimension 0 (x), index 1 to dimension 1
    // (y).
    const int k0 = get_op_params_i32(dst, 1);
    const int k1 = get_op_params_i32(dst, 2);
    const int s0 = get_op_params_i32(dst, 3);
    const int s1 = get_op_params_i32(dst, 4);
    const int p0 = get_op_params_i32(dst, 5);
    const int p1 = get_op_params_i32(dst, 6);

    const int64_t px = dst->ne[0];
    const int64_t py = dst->ne[1];
    const int64_t ne00 = src->ne[0];
    const int64_t ne01 = src->ne[1];

    // planes of the source and the result, walked through all strides
    const int64_t n_planes = src->ne[2] * src->ne[3];
    GGML_ASSERT(dst->ne[2] * dst->ne[3] == n_planes);

    for (int64_t k = 0; k < n_planes; k++) {
        // Splits the flat plane number into dimensions 2 and 3: with ne[2] = 3, plane 5 is index 2
        // of dimension 2 and index 1 of dimension 3. Source and result each use their own ne[2],
        // so only the product of the two dimensions has to agree.
        const char * splane = (const char *) src->data + (k % src->ne[2]) * src->nb[2] + (k / src->ne[2]) * src->nb[3];
        char * dplane = (char *) dst->data + (k % dst->ne[2]) * dst->nb[2] + (k / dst->ne[2]) * dst->nb[3];
        for (int64_t oy = 0; oy < py; oy++) {
            for (int64_t ox = 0; ox < px; ox++) {
                float out;
                switch (op) {
                    case GGML_OP_POOL_MAX: out = POOL_MAX_INIT; break;
                    case GGML_OP_POOL_AVG: out = 0.0f; break;
                    default: GGML_ASSERT(false);
                }
                // Source position of the window's first cell, negative inside the leading padding:
                // with s0 = 2 and p0 = 1, output 0 starts at -1 and output 1 at 1.
                const int64_t ix = ox * s0 - p0;
                const int64_t iy = oy * s1 - p1;
                for (int ky = 0; ky < k1; ky++) {
                    // Cells outside the source are skipped, never read. They cannot win a maximum,
                    // and they count as zeros in an average.
                    if (iy + ky < 0 || iy + ky >= ne01) {
                        continue;
                    }
                    const char * srow = splane + (iy + ky) * src->nb[1];
                    for (int kx = 0; kx < k0; kx++) {
                        if (ix + kx < 0 || ix + kx >= ne00) {
                            continue;
                        }
                        const float v = *(const float *) (srow + (ix + kx) * src->nb[0]);
                        if (op == GGML_OP_POOL_MAX) {
                            if (v > out) {
                                out = v;
                            }
                        } else {
                            out += v;
                        }
                    }
                }
                if (op == GGML_OP_POOL_AVG) {
                    // Divides by the full window size, skipped cells included: a 2 x 2 window with
                    // a single cell of value 8 inside the source gives 2, not 8.
                    out *= 1.0f / (float) (k0 * k1);
                }
                *(float *) (dplane + oy * dst->nb[1] + ox * dst->nb[0]) = out;
            }
        }
    }
}

// Repeats each source element sf times along dimensions 0 and 1; dimensions 2 and 3 are copied
// index for index.
void ggml_compute_upscale(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src0 = dst->src[0];
    if (src0->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }
    GGML_ASSERT(src0->nb[0] == sizeof(float));

    const int sf = get_op_params_i32(dst, 0);
    // Keeps i0 / sf and i1 / sf inside the source, and sf itself from being a zero divisor. With
    // sf = 2 and 3 source columns, dst may have up to 6, and column 5 reads source column 2.
    GGML_ASSERT(sf > 0 && dst->ne[0] <= sf * src0->ne[0] && dst->ne[1] <= sf * src0->ne[1]);
    GGML_ASSERT(dst->ne[2] <= src0->ne[2] && dst->ne[3] <= src0->ne[3]);

    for (int64_t i3 = 0; i3 < dst->ne[3]; i3++) {
        // Threads share out dimension 2, so a result with a single plane there is computed by
        // thread 0 alone.
        for (int64_t i2 = params->ith; i2 < dst->ne[2]; i2 += params->nth) {
            for (int64_t i1 = 0; i1 < dst->ne[1]; i1++) {
                for (int64_t i0 = 0; i0 < dst->ne[0]; i0++) {
                    // The integer division picks the source element. The source is stepped by
                    // sizeof(float), as asserted above, while dst below may have any element
                    // stride.
                    const float * x = (const float *) ((const char *) src0->data + (i0 / sf) * sizeof(float) +
                                                       (i1 / sf) * src0->nb[1] + i2 * src0->nb[2] + i3 * src0->nb[3]);
                    float * y = (float *) ((char *) dst->data + i0 * dst->nb[0] + i1 * dst->nb[1] +
                                           i2 * dst->nb[2] + i3 * dst->nb[3]);
                    *y = *x;
                }
            }
        }
    }
}

// Copies the source to the low end of every dimension and fills the rest with zeros. A dimension
// in which dst is smaller is cut off.
void ggml_compute_pad(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src0 = dst->src[0];
    if (src0->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }
    GGML_ASSERT(src0->nb[0] == sizeof(float));
    GGML_ASSERT(dst->nb[0] == sizeof(float));
    // written as a packed array
    GGML_ASSERT(ggml_is_contiguous(dst));

    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    float * const y = (float *) dst->data;

    for (int64_t i2 = 0; i2 < ne2; i2++) {
        // Threads share out dimension 1, so each element of dst is written by exactly one thread.
        for (int64_t i1 = params->ith; i1 < ne1; i1 += params->nth) {
            for (int64_t i0 = 0; i0 < ne0; i0++) {
                for (int64_t i3 = 0; i3 < ne3; i3++) {
                    // Packed index of the element: for a 4 x 3 x 2 result, i0 = 1, i1 = 2, i2 = 1,
                    // i3 = 0 gives 12 + 8 + 1 = 21.
                    const int64_t dst_idx = i3 * (ne0 * ne1 * ne2) + i2 * (ne0 * ne1) + i1 * ne0 + i0;
                    // This test also guards the read: all four indices have to lie inside the
                    // source before its address is used.
                    if (i0 < src0->ne[0] && i1 < src0->ne[1] && i2 < src0->ne[2] && i3 < src0->ne[3]) {
                        y[dst_idx] = *(const float *) ((const char *) src0->data + i0 * sizeof(float) +
                                                       i1 * src0->nb[1] + i2 * src0->nb[2] + i3 * src0->nb[3]);
                    } else {
                        y[dst_idx] = 0.0f;
                    }
                }
            }
        }
    }
}

// Writes, per row, the indices that put the values in order; the values themselves stay where they
// are. Ascending, 3, 1, 2 goes from indices 0, 1, 2 over 1, 0, 2 to 1, 2, 0.
void ggml_compute_argsort(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src0 = dst->src[0];
    if (src0->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }
    // The indices are 32-bit integers, the same size as a float, so this check fits them too.
    GGML_ASSERT(dst->nb[0] == sizeof(float));
    GGML_ASSERT(src0->nb[0] == sizeof(float) && dst->type == GGML_TYPE_I32);
    GGML_ASSERT(ggml_are_same_shape(src0, dst));

    const int64_t nr = ggml_nrows(src0);
    const int64_t n  = dst->ne[0];
    const enum ggml_sort_order order = (enum ggml_sort_order) get_op_params_i32(dst, 0);

    for (int64_t r = params->ith; r < nr; r += params->nth) {
        int32_t * idx = (int32_t *) kernel_row(dst, r);
        const float * x = (const float *) kernel_row(src0, r);
        for (int64_t j = 0; j < n; j++) {
            // Starts from the identity. The sort only exchanges entries, so idx stays a
            // permutation of 0 .. n - 1 and x[idx[j]] stays within the row.
            idx[j] = (int32_t) j;
        }
        // After pass j, position j holds the smallest (or, descending, the largest) of the
        // remaining values, given values that compare normally. The cost grows with the square of
        // the row length; rows of 0 or 1 elements skip the loop.
        for (int64_t j = 0; j + 1 < n; j++) {
            for (int64_t k = j + 1; k < n; k++) {
                // Equal values are not exchanged directly, yet their order can still change:
                // ascending 2, 2, 1 ends as 2, 1, 0. Comparisons with NaN are false and never
                // swap, and an order that is neither ascending nor descending leaves the identity.
                const bool swap = order == GGML_SORT_ORDER_ASC  ? x[idx[j]] > x[idx[k]]
                                : order == GGML_SORT_ORDER_DESC ? x[idx[j]] < x[idx[k]]
                                                                : false;
                if (swap) {
                    const int32_t tmp = idx[j];
                    idx[j] = idx[k];
                    idx[k] = tmp;
                }
            }
        }
    }
}

} // namespace GGML_NS
