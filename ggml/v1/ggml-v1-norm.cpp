// NORM with its mean and deviations in double precision, the causal mask
// that writes only the masked entries, and SOFT_MAX with its maximum found
// in double precision, of the first generation.

#include "ggml-v1-kernels.h"

#include <math.h>

namespace ggml_v1 {

// Normalises rows, masks later columns and turns rows into probabilities, on F32 data. Each kernel
// works in COMPUTE alone and returns early in the other phases. NORM deals rows out in turn,
// SOFT_MAX gives each task a block of rows, and the mask is not divided at all. SOFT_MAX takes its
// input from dst and uses src0 only for checks, so dst must already hold the values.
void compute_forward_norm(const params_t * params, const tensor * src0, tensor * dst) {
    if (!takes_f32(src0)) {
        return;
    }
    GGML_V1_ASSERT(ggml_v1_are_same_shape(src0, dst));
    if (!computing(params)) {
        return;
    }
    GGML_V1_ASSERT(src0->nb[0] == sizeof(float));
    // Keeps the scale finite for a constant row: its deviations are all 0, and the result is
    // zeros.
    const float eps = 1e-5f;
    const int   n   = src0->ne[0];
    for (int i03 = 0; i03 < src0->ne[3]; ++i03) {
        for (int i02 = 0; i02 < src0->ne[2]; ++i02) {
            // With nth = 3, task 1 takes rows 1, 4, 7 and so on in every matrix.
            for (int i01 = params->ith; i01 < src0->ne[1]; i01 += params->nth) {
                const float * x = at<float>(src0, i01 * src0->nb[1] + i02 * src0->nb[2] + i03 * src0->nb[3]);
                float *       y = at<float>(dst, i01 * dst->nb[1] + i02 * dst->nb[2] + i03 * dst->nb[3]);
                double sum = 0.0;
                for (int i = 0; i < n; ++i) {
                    sum += (double) x[i];
                }
                const double mean = sum * (1.0 / n);
                double acc = 0.0;
                for (int i = 0; i < n; ++i) {
                    const double d = (double) x[i] - mean;
                    // The mean is complete and x[i] has been read before y[i] is written, so dst
                    // may share src0's data.
                    y[i] = (float) d;
                    acc += d * d;
                }
                // The variance divides by n, not n - 1: the row 1, 3 has mean 2 and variance 1,
                // and becomes about -1, 1.
                const float scale = (float) (1.0 / sqrt(acc * (1.0 / n) + (double) eps));
                for (int i = 0; i < n; ++i) {
                    y[i] *= scale;
                }
            }
        }
    }
}

// The node is a view of src0: unmasked entries keep their values.
void compute_forward_diag_mask_inf(const params_t * params, const tensor * src0, const tensor * src1, tensor * dst) {
    if (!takes_f32(src0) || !computing(params)) {
        return;
    }
    const int n_past = *(const int32_t *) src1->data;
    const int nc     = src0->ne[0];
    const int nr1    = src0->ne[1];
    const int nz     = nrows(src0) / nr1;
    for (int k = 0; k < nz; ++k) {
        for (int j = 0; j < nr1; ++j) {
            // Columns up to n_past can never be masked. With n_past = 2, row 1 is masked from
            // column 4 on.
            for (int i = n_past; i < nc; ++i) {
                if (i > n_past + j) {
                    *at<float>(dst, k * dst->nb[2] + j * dst->nb[1] + i * dst->nb[0]) = -INFINITY;
                }
            }
        }
    }
}

void compute_forward_soft_max(const params_t * params, const tensor * src0, tensor * dst) {
    if (!takes_f32(src0)) {
        return;
    }
    // Contiguity lets a flat row number times nb[1] reach rows of every matrix.
    GGML_V1_ASSERT(ggml_v1_is_contiguous(src0));
    GGML_V1_ASSERT(ggml_v1_is_contiguous(dst));
    GGML_V1_ASSERT(ggml_v1_are_same_shape(src0, dst));
    if (!computing(params)) {
        return;
    }
    const int n = src0->ne[0];
    int begin, end;
    block_rows(params, nrows(src0), &begin, &end);
    for (int r = begin; r < end; ++r) {
        float * p = at<float>(dst, (size_t) r * dst->nb[1]);
        double max_d = -INFINITY;
        for (int i = 0; i < n; ++i) {
            max_d = (double) p[i] > max_d ? (double) p[i] : max_d;
        }
        const float max = (float) max_d;
        double sum = 0.0;
        for (int i = 0; i < n; ++i) {
            // Skipping these entries also avoids minus infinity minus itself, a NaN, when the
            // whole row is masked.
            if (p[i] == -INFINITY) {
                p[i] = 0.0f;
            } else {
                // Subtracting the maximum keeps the exponent at or below 0, so large inputs cannot
                // overflow the half-precision exponential.
                p[i] = ggml_v1_table_f32_f16[ggml_v1_table_exp_f16[fp32_to_fp16(p[i] - max)]];
                sum += (double) p[i];
            }
        }
        // a row of minus infinities has nothing to share out: zeros, not
        // the NaNs of an infinite scale
        const float scale = sum == 0.0 ? 0.0f : (float) (1.0 / sum);
        for (int i = 0; i < n; ++i) {
            p[i] *= scale;
        }
    }
}

} // namespace ggml_v1
