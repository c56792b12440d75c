// The element-wise kernels, the sums, tiling, GELU through the half table
// and SCALE of the first generation. SUB, MUL, DIV and the unary
// operations run as one task over rows addressed by nb1 alone; ADD, GELU
// and SCALE split their rows over the tasks.

#include "ggml-v1-kernels.h"

#include <math.h>

namespace ggml_v1 {

// Chosen anew for each element, which lets one row loop serve all seven operations.
static float unary(unary_op op, float x) {
    switch (op) {
        case unary_op::sqr:  return x * x;
        case unary_op::sqrt: return sqrtf(x);
        case unary_op::abs:  return fabsf(x);
        // A NaN fails both comparisons and gives 0, as do both zeros.
        case unary_op::sgn:  return x > 0.0f ? 1.0f : x < 0.0f ? -1.0f : 0.0f;
        case unary_op::neg:  return -x;
        case unary_op::step: return x > 0.0f ? 1.0f : 0.0f;
        // Testing for x < 0 lets a NaN pass through unchanged, whereas step turns it into 0.
        case unary_op::relu: return x < 0.0f ? 0.0f : x;
    }
    return x;
}

// Neither ith nor nth is consulted, so plan_node must keep these operations at one task; with
// more, each task would write every row. dst is walked with src0's extents and must have room for
// them.
void compute_forward_unary(const params_t * params, unary_op op, const tensor * src0, tensor * dst) {
    // The type is tested before the phase, so an operand type that stops the program does so in
    // whichever phase comes first.
    if (!takes_f32(src0) || !computing(params)) {
        return;
    }
    const int n  = nrows(src0);
    const int nc = src0->ne[0];
    for (int r = 0; r < n; ++r) {
        // r counts rows across planes: with F32 extents [4, 2, 2] and nb[1] = 16, r = 3 is row 1
        // of plane 1, at byte 48. This holds while nb[2] equals ne[1] * nb[1].
        const float * x = at<float>(src0, (size_t) r * src0->nb[1]);
        float *       y = at<float>(dst, (size_t) r * dst->nb[1]);
        for (int i = 0; i < nc; ++i) {
            y[i] = unary(op, x[i]);
        }
    }
}

void compute_forward_binary(const params_t * params, binary_op op, const tensor * src0, const tensor * src1,
                            tensor * dst) {
    if (!takes_f32(src0) || !computing(params)) {
        return;
    }
    const int n  = nrows(src0);
    const int nc = src0->ne[0];
    for (int r = 0; r < n; ++r) {
        const float * x = at<float>(src0, (size_t) r * src0->nb[1]);
        const float * y = at<float>(src1, (size_t) r * src1->nb[1]);
        float *       z = at<float>(dst, (size_t) r * dst->nb[1]);
        for (int i = 0; i < nc; ++i) {
            // Whatever is neither sub nor mul divides; a zero divisor gives an infinity or NaN by
            // float arithmetic and does not stop.
            z[i] = op == binary_op::sub ? x[i] - y[i] : op == binary_op::mul ? x[i] * y[i] : x[i] / y[i];
        }
    }
}

void compute_forward_add(const params_t * params, const tensor * src0, const tensor * src1, tensor * dst) {
    if (!takes_f32(src0)) {
        return;
    }
    // Placed before the phase test so that a shape mismatch stops in every phase, not only when
    // computing.
    GGML_V1_ASSERT(ggml_v1_are_same_shape(src0, src1) && ggml_v1_are_same_shape(src0, dst));
    if (!computing(params)) {
        return;
    }
    GGML_V1_ASSERT(dst->nb[0] == sizeof(float));
    GGML_V1_ASSERT(src0->nb[0] == sizeof(float));
    const int ith = params->ith;
    const int nth = params->nth;
    const int nr  = nrows(src0);
    const int nc  = src0->ne[0];
    // Only src1 is stepped by its own nb[0], so it may be transposed; src0 and dst rows are
    // indexed as packed floats, which the two assertions above guarantee.
    auto row = [&](int r) {
        const float * x = at<float>(src0, (size_t) r * src0->nb[1]);
        const char *  y = (const char *) src1->data + (size_t) r * src1->nb[1];
        float *       z = at<float>(dst, (size_t) r * dst->nb[1]);
        for (int i = 0; i < nc; ++i) {
            z[i] = x[i] + *(const float *) (y + (size_t) i * src1->nb[0]);
        }
    };
    // Packed src1: each task takes a block of adjacent rows and the last one also the remainder.
    // With nr = 10 and nth = 4, tasks 0 to 2 take two rows each and task 3 takes rows 6 to 9.
    if (src1->nb[0] == sizeof(float)) {
        const int dr  = nr / nth;
        const int end = ith == nth - 1 ? nr : ith * dr + dr;
        for (int r = ith * dr; r < end; ++r) {
            row(r);
        }
    } else {
        // Otherwise the rows are dealt out in turn: with nr = 10 and nth = 4, task 1 takes rows 1,
        // 5 and 9. Either way each row has exactly one writer.
        for (int r = ith; r < nr; r += nth) {
            row(r);
        }
    }
}

// The double accumulator keeps small terms that a float would drop: 16777216 + 1 stays 16777216 in
// float. No elements give 0.
static double row_sum(const float * x, int n) {
    double s = 0.0;
    for (int i = 0; i < n; ++i) {
        s += (double) x[i];
    }
    return s;
}

void compute_forward_sum(const params_t * params, const tensor * src0, tensor * dst) {
    if (!takes_f32(src0) || !computing(params)) {
        return;
    }
    // Stays in double across all rows and is narrowed once, at the final store. Rows are reached
    // through nb[1] to nb[3], so gaps between rows or planes do no harm.
    double total = 0.0;
    for (int i03 = 0; i03 < src0->ne[3]; ++i03) {
        for (int i02 = 0; i02 < src0->ne[2]; ++i02) {
            for (int i01 = 0; i01 < src0->ne[1]; ++i01) {
                const size_t off = i01 * src0->nb[1] + i02 * src0->nb[2] + i03 * src0->nb[3];
                total += row_sum(at<float>(src0, off), src0->ne[0]);
            }
        }
    }
    *(float *) dst->data = (float) total;
}

void compute_forward_mean(const params_t * params, const tensor * src0, tensor * dst) {
    if (!takes_f32(src0) || !computing(params)) {
        return;
    }
    const float inv = 1.0f / (float) src0->ne[0];
    for (int i03 = 0; i03 < src0->ne[3]; ++i03) {
        for (int i02 = 0; i02 < src0->ne[2]; ++i02) {
            for (int i01 = 0; i01 < src0->ne[1]; ++i01) {
                const size_t off = i01 * src0->nb[1] + i02 * src0->nb[2] + i03 * src0->nb[3];
                // One result per row. The sum is narrowed before it is multiplied by the float
                // reciprocal, so the last bit can differ from a division in double. A row 1, 2, 3,
                // 6 gives 12 * 0.25 = 3.
                const float  s   = (float) row_sum(at<float>(src0, off), src0->ne[0]);
                *at<float>(dst, i01 * dst->nb[1] + i02 * dst->nb[2] + i03 * dst->nb[3]) = s * inv;
            }
        }
    }
}

// Two dimensions only: planes past the first are neither read nor written.
void compute_forward_repeat(const params_t * params, const tensor * src0, tensor * dst) {
    if (!takes_f32(src0) || !computing(params)) {
        return;
    }
    const int nc0 = src0->ne[0];
    const int nr0 = src0->ne[1];
    // An empty tile would make the divisions below divide by zero; dst is left as it was.
    if (nc0 < 1 || nr0 < 1) {
        return;
    }
    // Number of tiles across and down: a [2, 2] tile in a [6, 4] dst gives c = 3 and r = 2. dst's
    // extents should be multiples of the tile's, as only whole tiles are written.
    const int c = dst->ne[0] / nc0;
    const int r = dst->ne[1] / nr0;
    for (int i = 0; i < r; ++i) {
        for (int j = 0; j < c; ++j) {
            for (int k = 0; k < nr0; ++k) {
                // Row k of tile (i, j) starts at dst row i * nr0 + k, element j * nc0. In that
                // example i = 1, j = 2, k = 1 lands on row 3, element 4.
                memcpy(at<float>(dst, (size_t) (i * nr0 + k) * dst->nb[1] + (size_t) j * nc0 * dst->nb[0]),
                       at<float>(src0, (size_t) k * src0->nb[1]), sizeof(float) * (size_t) nc0);
            }
        }
    }
}

void compute_forward_gelu(const params_t * params, const tensor * src0, tensor * dst) {
    if (!takes_f32(src0)) {
        return;
    }
    GGML_V1_ASSERT(ggml_v1_is_contiguous(src0));
    GGML_V1_ASSERT(ggml_v1_is_contiguous(dst));
    GGML_V1_ASSERT(ggml_v1_are_same_shape(src0, dst));
    if (!computing(params)) {
        return;
    }
    int begin, end;
    block_rows(params, nrows(src0), &begin, &end);
    for (int r = begin; r < end; ++r) {
        const float * x = at<float>(src0, (size_t) r * src0->nb[1]);
        float *       y = at<float>(dst, (size_t) r * dst->nb[1]);
        for (int i = 0; i < src0->ne[0]; ++i) {
            // The input is rounded to half precision, its 16 bits index the GELU table, and the
            // half result is widened through the other table. Both tables have 65536 entries, so
            // no index falls outside, but init_tables must have filled them first.
            y[i] = ggml_v1_table_f32_f16[ggml_v1_table_gelu_f16[fp32_to_fp16(x[i])]];
        }
    }
}

// dst is always a view of src0, so it already holds the values to scale.
void compute_forward_scale(const params_t * params, const tensor * src0, const tensor * src1, tensor * dst) {
    if (!takes_f32(src0)) {
        return;
    }
    GGML_V1_ASSERT(ggml_v1_is_contiguous(src0));
    GGML_V1_ASSERT(ggml_v1_is_contiguous(dst));
    GGML_V1_ASSERT(ggml_v1_are_same_shape(src0, dst));
    GGML_V1_ASSERT(ggml_v1_is_scalar(src1));
    if (!computing(params)) {
        return;
    }
    const float v = *(const float *) src1->data;
    int begin, end;
    block_rows(params, nrows(src0), &begin, &end);
    for (int r = begin; r < end; ++r) {
        // Updates in place, each row by a single task, so an element is multiplied once per run;
        // computing the node again without refreshing src0 scales it again.
        float * y = at<float>(dst, (size_t) r * dst->nb[1]);
        for (int i = 0; i < src0->ne[0]; ++i) {
            y[i] *= v;
        }
    }
}

} // namespace ggml_v1
