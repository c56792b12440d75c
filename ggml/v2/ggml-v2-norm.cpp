// The normalisation, masking and soft-max kernels of the second
// generation: NORM rounds its mean and variance to float, RMS_NORM its
// mean square; sums are in double. A soft-max row whose entries are all
// minus infinity sums to 0 and is written as zeros (it would be NaN).

#include "ggml-v2-kernels.h"

#include <math.h>

namespace ggml_v2 {

// Row kernels for float tensors that compute mean/variance and root-mean-square normalisation, the
// backward pass of the latter, masking above a shifted diagonal, and soft-max. Each kernel is
// entered with a task description: the checks at its top run in each phase, the arithmetic only in
// the compute phase, and masking also copies its input in the init phase. Tasks share no mutable
// state but the destination, and split it by rows, either interleaved by task index or, in
// soft-max, in consecutive blocks. The normalisations pass their per-row arithmetic as a lambda to
// one shared row walker.
static void require_f32(const tensor * src0) {
    if (src0->type != GGML_V2_TYPE_F32) {
        GGML_V2_ASSERT(false);
    }
}

static const float * row3(const tensor * t, int64_t i1, int64_t i2, int64_t i3) {
    return (const float *) ((const char *) t->data + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3]);
}

// f(x row, y row) over the task's interleaved rows i01 inside i02 and i03.
template <class F> static void interleaved_rows(const params_t * params, const tensor * src0, tensor * dst, F f) {
    // Task ith takes rows ith, ith + nth, ith + 2 * nth and so on in each matrix: with nth = 3,
    // task 1 handles rows 1, 4 and 7. No row is given to two tasks, so f may write its y row
    // without locking.
    for (int64_t i03 = 0; i03 < src0->ne[3]; i03++) {
        for (int64_t i02 = 0; i02 < src0->ne[2]; i02++) {
            for (int64_t i01 = params->ith; i01 < src0->ne[1]; i01 += params->nth) {
                // row3 returns a const pointer for either tensor; the cast restores write access
                // for dst.
                f(i01, i02, i03, row3(src0, i01, i02, i03), (float *) row3(dst, i01, i02, i03));
            }
        }
    }
}

void compute_forward_norm(const params_t * params, const tensor * src0, tensor * dst) {
    require_f32(src0);
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, dst));
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }
    GGML_V2_ASSERT(src0->nb[0] == sizeof(float));
    const int64_t ne00 = src0->ne[0];
    const float eps = 1e-5f;
    interleaved_rows(params, src0, dst, [&](int64_t, int64_t, int64_t, const float * x, float * y) {
        double sum = 0.0;
        for (int64_t i = 0; i < ne00; i++) {
            sum += (double) x[i];
        }
        // Multiplying by the reciprocal in double and rounding once fixes the exact float result;
        // regrouping this expression can change the low bits.
        const float mean = (float) (sum * (1.0 / (double) ne00));
        double sum2 = 0.0;
        for (int64_t i = 0; i < ne00; i++) {
            // x[i] is read before y[i] is written, so the row may be normalised onto itself.
            const float v = x[i] - mean;
            y[i] = v;
            sum2 += (double) (v * v);
        }
        const float variance = (float) (sum2 * (1.0 / (double) ne00));
        // The divisor is n, not n - 1: {1, 2, 3} has mean 2 and variance 2/3, so it becomes about
        // {-1.22, 0, 1.22}. With eps a constant row gives zeros instead of dividing by zero.
        const float scale = 1.0f / sqrtf(variance + eps);
        for (int64_t i = 0; i < ne00; i++) {
            y[i] *= scale;
        }
    });
}

void compute_forward_rms_norm(const params_t * params, const tensor * src0, tensor * dst) {
    require_f32(src0);
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, dst));
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }
    GGML_V2_ASSERT(src0->nb[0] == sizeof(float));
    const int64_t ne00 = src0->ne[0];
    const float eps = 1e-6f;
    interleaved_rows(params, src0, dst, [&](int64_t, int64_t, int64_t, const float * x, float * y) {
        double sum = 0.0;
        for (int64_t i = 0; i < ne00; i++) {
            sum += (double) (x[i] * x[i]);
        }
        // This is the mean of the squares; the row is not centred. For {3, 4} it is 12.5, the
        // scale is about 0.283 and the result about {0.85, 1.13}.
        const float mean = (float) (sum * (1.0 / (double) ne00));
        memcpy(y, x, (size_t) ne00 * sizeof(float));
        const float scale = 1.0f / sqrtf(mean + eps);
        for (int64_t i = 0; i < ne00; i++) {
            y[i] *= scale;
        }
    });
}

// src0 holds the forward input x and src1 the gradient dz of the forward output; dst receives the
// gradient with respect to x.
void compute_forward_rms_norm_back(const params_t * params, const tensor * src0, const tensor * src1, tensor * dst) {
    require_f32(src0);
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, dst) && ggml_v2_are_same_shape(src0, src1));
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }
    GGML_V2_ASSERT(src0->nb[0] == sizeof(float));
    const int64_t ne00 = src0->ne[0];
    const float eps = 1e-6f;
    interleaved_rows(params, src0, dst, [&](int64_t i01, int64_t i02, int64_t i03, const float * x, float * dx) {
        const float * dz = row3(src1, i01, i02, i03);
        double sum_xx = 0.0, sum_xdz = 0.0;
        for (int64_t i = 0; i < ne00; i++) {
            sum_xx += (double) (x[i] * x[i]);
            sum_xdz += (double) (x[i] * dz[i]);
        }
        const float mean_eps = (float) sum_xx * (1.0f / (float) ne00) + eps;
        const float sum_eps = (float) sum_xx + eps * (float) ne00;
        const float rrms = 1.0f / sqrtf(mean_eps);
        // Each x[i] also affects the whole row through the shared scale, and k carries that part.
        // For x = {3, 4} and dz = {1, 0}: sum_xx = 25, sum_xdz = 3, k is about -0.12, and dx about
        // {0.18, -0.14}.
        const float k = -(float) sum_xdz / sum_eps;
        for (int64_t i = 0; i < ne00; i++) {
            dx[i] = (x[i] * k + dz[i]) * rrms;
        }
    });
}

void compute_forward_diag_mask(const params_t * params, const tensor * src0, const tensor * src1, tensor * dst,
                               float value) {
    require_f32(src0);
    // src1 carries two integers, n_past and then the in-place flag; the constructor must write
    // them in this order.
    const int n_past = ((const int32_t *) src1->data)[0];
    const bool inplace = ((const int32_t *) src1->data)[1] != 0;
    // The copy belongs to the init phase because compute tasks write only the masked cells; the
    // others must already hold the values of src0.
    if (params->type == GGML_V2_TASK_INIT && !inplace) {
        GGML_V2_ASSERT(ggml_v2_nelements(dst) == ggml_v2_nelements(src0));
        GGML_V2_ASSERT(ggml_v2_is_contiguous(dst) && ggml_v2_is_contiguous(src0));
        memcpy(dst->data, src0->data, nbytes(dst));
    }
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }
    const int64_t n = nrows(src0), nc = src0->ne[0], nr = src0->ne[1];
    const int64_t nz = nr == 0 ? 0 : n / nr;
    for (int64_t k = 0; k < nz; k++) {
        for (int64_t j = params->ith; j < nr; j += params->nth) {
            // Columns up to n_past + j stay visible to row j. With n_past = 2 and nc = 6, row 1
            // keeps columns 0 to 3 and has 4 and 5 overwritten.
            for (int64_t i = n_past + j + 1; i < nc; i++) {
                *(float *) ((char *) dst->data + k * dst->nb[2] + j * dst->nb[1] + i * dst->nb[0]) = value;
            }
        }
    }
}

void compute_forward_soft_max(const params_t * params, const tensor * src0, tensor * dst) {
    require_f32(src0);
    GGML_V2_ASSERT(ggml_v2_is_contiguous(src0));
    GGML_V2_ASSERT(ggml_v2_is_contiguous(dst));
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, dst));
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }
    const int64_t nc = src0->ne[0];
    const int nr = nrows(src0);
    // Rounded up, so the last blocks may be short or empty: 10 rows over 4 tasks give 3, 3, 3 and
    // 1.
    const int dr = (nr + params->nth - 1) / params->nth;
    const int ir0 = dr * params->ith;
    const int ir1 = ir0 + dr < nr ? ir0 + dr : nr;
    for (int i1 = ir0; i1 < ir1; i1++) {
        // i1 counts rows across all higher dimensions, which nb[1] alone can address only because
        // both tensors were checked to be contiguous.
        const float * sp = (const float *) ((const char *) src0->data + i1 * src0->nb[1]);
        float * dp = (float *) ((char *) dst->data + i1 * dst->nb[1]);
        float max = -INFINITY;
        for (int64_t i = 0; i < nc; i++) {
            max = sp[i] > max ? sp[i] : max;
        }
        double sum = 0.0;
        for (int64_t i = 0; i < nc; i++) {
            if (sp[i] == -INFINITY) {
                dp[i] = 0.0f;
            } else {
                // Subtracting the row maximum keeps the exponent at or below 0, so the exponential
                // cannot overflow. The half-precision bits of the difference index the table,
                // whose entry is itself a half converted to float.
                const float val = ggml_v2_table_f32_f16[ggml_v2_table_exp_f16[fp32_to_fp16(sp[i] - max)]];
                sum += (double) val;
                dp[i] = val;
            }
        }
        if (sum == 0.0) {
            // every entry was minus infinity: zeros, not NaN
            continue;
        }
        const float s = (float) (1.0 / sum);
        for (int64_t i = 0; i < nc; i++) {
            dp[i] *= s;
        }
    }
}

} // namespace ggml_v2
