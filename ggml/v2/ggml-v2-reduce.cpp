// The reductions (sums in double precision, each element widened before it
// is added), tiling and the diagonal matrix of the second generation. All
// run as one task.

#include "ggml-v2-kernels.h"

namespace ggml_v2 {

// Reduces, tiles or expands F32 tensors row by row into dst. Each kernel first insists on an F32
// src0, returns unless the task is COMPUTE, and then walks the outer three dimensions. row_at
// finds a source row through the byte strides, so rows may lie apart in memory, while the values
// inside a row are read as adjacent floats. The sums all go through row_sum, and sum_each_row
// carries the walk that row sums and means share. Nothing is kept between calls.
static void require_f32(const tensor * src0) {
    if (src0->type != GGML_V2_TYPE_F32) {
        GGML_V2_ASSERT(false);
    }
}

static const float * row_at(const tensor * t, int64_t i1, int64_t i2, int64_t i3) {
    return (const float *) ((const char *) t->data + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3]);
}

// Accumulating in double keeps small addends that a float total would drop: 16777216 + 1 + 1 stays
// 16777216 in float but gives 16777218 here. An empty row gives 0.
static double row_sum(const float * x, int64_t n) {
    double sum = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        sum += (double) x[i];
    }
    return sum;
}

void compute_forward_sum(const params_t * params, const tensor * src0, tensor * dst) {
    require_f32(src0);
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }
    double total = 0.0;
    for (int64_t i3 = 0; i3 < src0->ne[3]; ++i3) {
        for (int64_t i2 = 0; i2 < src0->ne[2]; ++i2) {
            for (int64_t i1 = 0; i1 < src0->ne[1]; ++i1) {
                // Row sums are added while still double, so the total is rounded to float just
                // once, after the last row.
                total += row_sum(row_at(src0, i1, i2, i3), src0->ne[0]);
            }
        }
    }
    ((float *) dst->data)[0] = (float) total;
}

// Each row's double sum, rounded to float, through store(row sum, dst cell).
template <class F> static void sum_each_row(const tensor * src0, tensor * dst, F store) {
    for (int64_t i3 = 0; i3 < src0->ne[3]; ++i3) {
        for (int64_t i2 = 0; i2 < src0->ne[2]; ++i2) {
            for (int64_t i1 = 0; i1 < src0->ne[1]; ++i1) {
                // The cell is element 0 of the dst row with the same i1, i2 and i3, so dst needs
                // at least src0's extents in those three dimensions.
                float * cell = (float *) ((char *) dst->data + i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3]);
                store((float) row_sum(row_at(src0, i1, i2, i3), src0->ne[0]), cell);
            }
        }
    }
}

void compute_forward_sum_rows(const params_t * params, const tensor * src0, tensor * dst) {
    require_f32(src0);
    GGML_V2_ASSERT(params->ith == 0);
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    const int64_t ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    GGML_V2_ASSERT(src0->nb[0] == sizeof(float));
    GGML_V2_ASSERT(dst->nb[0] == sizeof(float));
    // One output cell per source row: dimension 0 collapses to 1 and the other three must match,
    // since sum_each_row takes its bounds from src0 alone.
    GGML_V2_ASSERT(ne0 == 1);
    GGML_V2_ASSERT(ne1 == ne01);
    GGML_V2_ASSERT(ne2 == ne02);
    GGML_V2_ASSERT(ne3 == ne03);
    sum_each_row(src0, dst, [](float s, float * cell) { *cell = s; });
}

void compute_forward_mean(const params_t * params, const tensor * src0, tensor * dst) {
    require_f32(src0);
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }
    const float n = (float) src0->ne[0];
    // The division happens in float, after the sum has been rounded: a row 1, 2, 3, 4 sums to 10
    // and stores 10 / 4 = 2.5.
    sum_each_row(src0, dst, [n](float s, float * cell) { *cell = s / n; });
}

void compute_forward_repeat(const params_t * params, const tensor * src0, tensor * dst) {
    require_f32(src0);
    GGML_V2_ASSERT(params->ith == 0);
    // dst's extents must be whole multiples of src0's, otherwise the divisions below would
    // truncate and leave the end of dst unwritten.
    GGML_V2_ASSERT(ggml_v2_can_repeat(src0, dst));
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }
    const size_t nb0 = dst->nb[0];
    const size_t nb00 = src0->nb[0];
    GGML_V2_ASSERT(nb0 == sizeof(float));
    GGML_V2_ASSERT(nb00 == sizeof(float));

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    // Copies of src0 along each dimension: a src0 of 2 x 3 in a dst of 4 x 6 gives nr0 = 2 and nr1
    // = 2.
    const int64_t nr0 = dst->ne[0] / ne00, nr1 = dst->ne[1] / ne01, nr2 = dst->ne[2] / ne02, nr3 = dst->ne[3] / ne03;
    for (int64_t i3 = 0; i3 < nr3; ++i3) {
        for (int64_t k3 = 0; k3 < ne03; ++k3) {
            for (int64_t i2 = 0; i2 < nr2; ++i2) {
                for (int64_t k2 = 0; k2 < ne02; ++k2) {
                    for (int64_t i1 = 0; i1 < nr1; ++i1) {
                        for (int64_t k1 = 0; k1 < ne01; ++k1) {
                            const float * x = row_at(src0, k1, k2, k3);
                            for (int64_t i0 = 0; i0 < nr0; ++i0) {
                                // The i indices pick the tile and the k indices the row inside
                                // src0, so a dst index is tile * extent + row. With ne01 = 3, i1 =
                                // 1 and k1 = 2 this is dst row 5; with ne00 = 2 the copies in that
                                // row start at bytes 0 and 8.
                                char * y = (char *) dst->data + (i3 * ne03 + k3) * dst->nb[3] +
                                           (i2 * ne02 + k2) * dst->nb[2] + (i1 * ne01 + k1) * dst->nb[1] +
                                           i0 * ne00 * nb0;
                                memcpy(y, x, (size_t) ne00 * sizeof(float));
                            }
                        }
                    }
                }
            }
        }
    }
}

void compute_forward_diag(const params_t * params, const tensor * src0, tensor * dst) {
    require_f32(src0);
    GGML_V2_ASSERT(params->ith == 0);
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    const size_t nb00 = src0->nb[0], nb0 = dst->nb[0];
    GGML_V2_ASSERT(ne00 == ne0);
    GGML_V2_ASSERT(ne00 == ne1);
    // src0 holds one row per matrix, which is why row_at below is given row 0; dst is square with
    // that row's length as its side.
    GGML_V2_ASSERT(ne01 == 1);
    GGML_V2_ASSERT(ne02 == ne2);
    GGML_V2_ASSERT(ne03 == ne3);
    GGML_V2_ASSERT(nb00 == sizeof(float));
    GGML_V2_ASSERT(nb0 == sizeof(float));
    for (int64_t i3 = 0; i3 < ne3; ++i3) {
        for (int64_t i2 = 0; i2 < ne2; ++i2) {
            const float * x = row_at(src0, 0, i2, i3);
            for (int64_t i1 = 0; i1 < ne1; ++i1) {
                float * y = (float *) ((char *) dst->data + i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3]);
                for (int64_t i0 = 0; i0 < ne0; ++i0) {
                    // Off-diagonal cells are written as zeros, so dst's earlier contents don't
                    // matter. A row 5, 7 becomes the rows 5, 0 and 0, 7.
                    y[i0] = i0 == i1 ? x[i1] : 0.0f;
                }
            }
        }
    }
}

} // namespace ggml_v2
