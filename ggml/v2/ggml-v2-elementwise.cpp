// The element-wise kernels of the second generation: binary arithmetic
// over rows split into (i1, i2, i3) with every stride, the row-wise unary
// functions, the table activations GELU and SILU (half-precision tables),
// the SILU gradient, scaling and the caller-function operations.

#include "ggml-v2-kernels.h"

#include <math.h>

namespace ggml_v2 {

// Kernels are entered once per task phase, and this test lets them work only in COMPUTE. Checks
// placed ahead of it, such as the type test, run in the other phases too, so a bad operand stops
// the graph before any row is written.
static bool computing(const params_t * params) { return params->type == GGML_V2_TASK_COMPUTE; }

// Spelled as a test around a literal false so that the failure message reads "false", the text
// used for unsupported operand types. Only src0 is tested; the kernels also read src1 and write
// dst as float, so those must hold F32 as well.
static void require_f32(const tensor * src0) {
    if (src0->type != GGML_V2_TYPE_F32) {
        GGML_V2_ASSERT(false);
    }
}

// Steps by nb[1] alone, so i may count on through dimensions 2 and 3 only when all rows are evenly
// spaced. With ne[1] = 3, row 4 is row 1 of the second plane only if nb[2] equals 3 * nb[1].
// Tensors with gaps between planes need the full index split that binary_rows makes.
static float * row_of(const tensor * t, int64_t i) { return (float *) ((char *) t->data + i * t->nb[1]); }

// dst = f(src0, src1) over rows ir0, ir0 + step, ... below nrows(src0).
template <class F>
static void binary_rows(const tensor * src0, const tensor * src1, tensor * dst, int ir0, int step, F f) {
    // dst and src0 must be packed along dimension 0 because they are indexed as plain float arrays
    // below. src1 is left out on purpose of these checks: its element stride is handled in the
    // loop, so it may be a transposed view.
    const size_t nb0 = dst->nb[0];
    const size_t nb00 = src0->nb[0];
    GGML_V2_ASSERT(nb0 == sizeof(float));
    GGML_V2_ASSERT(nb00 == sizeof(float));

    const int64_t ne0 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2];
    // Rows are counted over dimensions 1 to 3 of src0, and the same indices address src1 and dst.
    // Nothing is broadcast, so both must have at least src0's extents.
    const int nr = nrows(src0);
    // A task passes its index and the task count to take interleaved rows: task 1 of 4 gets rows
    // 1, 5, 9 and so on, and no two tasks share a row. Passing 0 and 1 covers the whole tensor.
    for (int ir = ir0; ir < nr; ir += step) {
        // Splits the flat row number so that each tensor can apply its own strides. With ne01 = 3
        // and ne02 = 2, row 10 gives i3 = 10 / 6 = 1, i2 = 4 / 3 = 1 and i1 = 10 - 6 - 3 = 1.
        const int64_t i3 = ir / (ne02 * ne01);
        const int64_t i2 = (ir - i3 * ne02 * ne01) / ne01;
        const int64_t i1 = ir - i3 * ne02 * ne01 - i2 * ne01;
        float * d = (float *) ((char *) dst->data + i3 * dst->nb[3] + i2 * dst->nb[2] + i1 * dst->nb[1]);
        const float * x = (const float *) ((char *) src0->data + i3 * src0->nb[3] + i2 * src0->nb[2] + i1 * src0->nb[1]);
        const char * y = (const char *) src1->data + i3 * src1->nb[3] + i2 * src1->nb[2] + i1 * src1->nb[1];
        // The packed case is kept apart so its inner loop has a plain float index; the other
        // branch computes a byte offset for every element.
        if (src1->nb[0] == sizeof(float)) {
            const float * yf = (const float *) y;
            for (int64_t i0 = 0; i0 < ne0; ++i0) {
                d[i0] = f(x[i0], yf[i0]);
            }
        } else {
            for (int64_t i0 = 0; i0 < ne0; ++i0) {
                d[i0] = f(x[i0], *(const float *) (y + i0 * src1->nb[0]));
            }
        }
    }
}

// Start 0 and step 1 make the calling task do every row, so this must run as a single task; a
// second one would write the same rows again. The same holds for the division below.
void compute_forward_sub(const params_t * params, const tensor * src0, const tensor * src1, tensor * dst) {
    require_f32(src0);
    if (computing(params)) {
        binary_rows(src0, src1, dst, 0, 1, [](float a, float b) { return a - b; });
    }
}

// The one binary kernel here that divides its rows between tasks, by interleaving on ith and nth.
void compute_forward_mul(const params_t * params, const tensor * src0, const tensor * src1, tensor * dst) {
    require_f32(src0);
    if (computing(params)) {
        binary_rows(src0, src1, dst, params->ith, params->nth, [](float a, float b) { return a * b; });
    }
}

void compute_forward_div(const params_t * params, const tensor * src0, const tensor * src1, tensor * dst) {
    require_f32(src0);
    if (computing(params)) {
        binary_rows(src0, src1, dst, 0, 1, [](float a, float b) { return a / b; });
    }
}

// y = f(x) over every row, rows addressed by each tensor's nb[1].
template <class F> static void unary_rows(const tensor * src0, tensor * dst, F f) {
    const int64_t n = src0->ne[0];
    // Takes no task index: whoever calls it processes all rows, so the unary kernels built on it
    // belong in one task. Row addressing through row_of requires evenly spaced rows in both
    // tensors.
    for (int i = 0; i < nrows(src0); ++i) {
        float * y = row_of(dst, i);
        const float * x = row_of(src0, i);
        for (int64_t j = 0; j < n; ++j) {
            y[j] = f(x[j]);
        }
    }
}

void compute_forward_sqr(const params_t * params, const tensor * src0, tensor * dst) {
    require_f32(src0);
    if (computing(params)) {
        unary_rows(src0, dst, [](float x) { return x * x; });
    }
}

void compute_forward_sqrt(const params_t * params, const tensor * src0, tensor * dst) {
    require_f32(src0);
    if (computing(params)) {
        unary_rows(src0, dst, [](float x) { return sqrtf(x); });
    }
}

void compute_forward_log(const params_t * params, const tensor * src0, tensor * dst) {
    require_f32(src0);
    // Stands before the phase test, so a second task is refused in every phase, while the stride
    // checks wait for COMPUTE.
    GGML_V2_ASSERT(params->ith == 0);
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, dst));
    if (computing(params)) {
        GGML_V2_ASSERT(dst->nb[0] == sizeof(float));
        GGML_V2_ASSERT(src0->nb[0] == sizeof(float));
        unary_rows(src0, dst, [](float x) { return logf(x); });
    }
}

void compute_forward_abs(const params_t * params, const tensor * src0, tensor * dst) {
    require_f32(src0);
    if (computing(params)) {
        unary_rows(src0, dst, [](float x) { return fabsf(x); });
    }
}

void compute_forward_sgn(const params_t * params, const tensor * src0, tensor * dst) {
    require_f32(src0);
    if (computing(params)) {
        // Both comparisons are false for zero and for NaN, so either gives 0.
        unary_rows(src0, dst, [](float x) { return x > 0.0f ? 1.0f : x < 0.0f ? -1.0f : 0.0f; });
    }
}

void compute_forward_neg(const params_t * params, const tensor * src0, tensor * dst) {
    require_f32(src0);
    if (computing(params)) {
        unary_rows(src0, dst, [](float x) { return -x; });
    }
}

void compute_forward_step(const params_t * params, const tensor * src0, tensor * dst) {
    require_f32(src0);
    if (computing(params)) {
        unary_rows(src0, dst, [](float x) { return x > 0.0f ? 1.0f : 0.0f; });
    }
}

void compute_forward_relu(const params_t * params, const tensor * src0, tensor * dst) {
    require_f32(src0);
    if (computing(params)) {
        // A NaN input fails the comparison and becomes 0 instead of passing through.
        unary_rows(src0, dst, [](float x) { return x > 0.0f ? x : 0.0f; });
    }
}

// The task's block of rows: [*ir0, *ir1).
static void row_block(const params_t * params, int nr, int * ir0, int * ir1) {
    // Rounds up so that nth blocks cover all rows. For 5 rows and 4 tasks dr is 2, giving [0, 2),
    // [2, 4), [4, 5) and, for the last task, begin 6 with end 5. Begin can thus exceed end, and
    // callers must loop with a less-than test.
    const int dr = (nr + params->nth - 1) / params->nth;
    *ir0 = dr * params->ith;
    *ir1 = *ir0 + dr < nr ? *ir0 + dr : nr;
}

static void table_activation(const params_t * params, const tensor * src0, tensor * dst, const ggml_v2_fp16_t * table) {
    require_f32(src0);
    // Contiguity is what makes row_of valid for every row number up to nrows.
    GGML_V2_ASSERT(ggml_v2_is_contiguous(src0));
    GGML_V2_ASSERT(ggml_v2_is_contiguous(dst));
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, dst));
    if (!computing(params)) {
        return;
    }
    const int64_t n = src0->ne[0];
    int ir0, ir1;
    row_block(params, nrows(src0), &ir0, &ir1);
    for (int i = ir0; i < ir1; ++i) {
        float * y = row_of(dst, i);
        const float * x = row_of(src0, i);
        for (int64_t j = 0; j < n; ++j) {
            // The input is rounded to half precision and its 16 bits index the activation table;
            // the half found there indexes the widening table. Every bit pattern has an entry, so
            // no range check is needed, but init_tables must have filled the tables first.
            y[j] = ggml_v2_table_f32_f16[table[fp32_to_fp16(x[j])]];
        }
    }
}

void compute_forward_gelu(const params_t * params, const tensor * src0, tensor * dst) {
    table_activation(params, src0, dst, ggml_v2_table_gelu_f16);
}

void compute_forward_silu(const params_t * params, const tensor * src0, tensor * dst) {
    table_activation(params, src0, dst, ggml_v2_table_silu_f16);
}

void compute_forward_silu_back(const params_t * params, const tensor * src0, const tensor * grad, tensor * dst) {
    require_f32(src0);
    GGML_V2_ASSERT(ggml_v2_is_contiguous(grad));
    GGML_V2_ASSERT(ggml_v2_is_contiguous(src0));
    GGML_V2_ASSERT(ggml_v2_is_contiguous(dst));
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, dst));
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, grad));
    if (!computing(params)) {
        return;
    }
    const int64_t n = src0->ne[0];
    int ir0, ir1;
    row_block(params, nrows(src0), &ir0, &ir1);
    for (int i = ir0; i < ir1; ++i) {
        float * dx = row_of(dst, i);
        const float * x = row_of(src0, i);
        const float * dy = row_of(grad, i);
        for (int64_t j = 0; j < n; ++j) {
            // the value the forward SILU used
            const float u = fp16_to_fp32(fp32_to_fp16(x[j]));
            // The derivative of u * s(u) is s + u * s * (1 - s), factored below into s * (1 + u *
            // (1 - s)) and multiplied by the incoming gradient. At u = 0, s is 0.5 and the result
            // is half of dy.
            const float s = 1.0f / (1.0f + expf(-u));
            dx[j] = dy[j] * s * (1.0f + u * (1.0f - s));
        }
    }
}

void compute_forward_scale(const params_t * params, const tensor * src0, const tensor * src1, tensor * dst) {
    require_f32(src0);
    GGML_V2_ASSERT(ggml_v2_is_contiguous(src0));
    GGML_V2_ASSERT(ggml_v2_is_contiguous(dst));
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, dst));
    GGML_V2_ASSERT(ggml_v2_is_scalar(src1));
    if (!computing(params)) {
        return;
    }
    const float v = *(const float *) src1->data;
    const int64_t n = src0->ne[0];
    int ir0, ir1;
    row_block(params, nrows(src0), &ir0, &ir1);
    for (int i = ir0; i < ir1; ++i) {
        float * y = row_of(dst, i);
        // When dst shares src0's data the values are already in place, and memcpy must not be
        // given overlapping ranges. Otherwise the row is copied first, since the loop below scales
        // dst itself.
        if (dst->data != src0->data) {
            memcpy(y, row_of(src0, i), (size_t) n * sizeof(float));
        }
        for (int64_t j = 0; j < n; ++j) {
            y[j] *= v;
        }
    }
}

void compute_forward_map_unary(const params_t * params, const tensor * src0, tensor * dst,
                               ggml_v2_unary_op_f32_t fun) {
    require_f32(src0);
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, dst));
    if (!computing(params)) {
        return;
    }
    for (int i = 0; i < nrows(src0); ++i) {
        // The callback gets a whole row at a time, with the length first, then the destination,
        // then the source. Rows are passed as bare float pointers, so elements must be packed. All
        // rows are visited by the calling task.
        fun((int) src0->ne[0], row_of(dst, i), row_of(src0, i));
    }
}

void compute_forward_map_binary(const params_t * params, const tensor * src0, const tensor * src1, tensor * dst,
                                ggml_v2_binary_op_f32_t fun) {
    require_f32(src0);
    if (!computing(params)) {
        return;
    }
    // src0 alone sets the row count and length, so src1 and dst must be at least as large. Each
    // tensor's rows are found with its own nb[1].
    for (int i = 0; i < nrows(src0); ++i) {
        fun((int) src0->ne[0], row_of(dst, i), row_of(src0, i), row_of(src1, i));
    }
}

} // namespace ggml_v2
