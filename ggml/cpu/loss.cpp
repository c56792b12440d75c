// Cross-entropy loss between the soft-max of logit rows and target rows, and
// its gradient with respect to the logits.

#include "compute.h"

#include <float.h>
#include <math.h>

namespace GGML_NS {

// Keeps ln() finite for a probability of 0 while leaving the sum of a row at 1.
static const double loss_eps = 1e-9;

// y = softmax(x) * (1 - eps) + eps over nc values; a logit of -inf gives
// probability 0 before the rescale.
static void loss_softmax_row(int64_t nc, float * y, const float * x) {
    float max = -INFINITY;
    for (int64_t i = 0; i < nc; i++) {
        max = fmaxf(max, x[i]);
    }
    double sum = 0.0;
    for (int64_t i = 0; i < nc; i++) {
        if (x[i] < -FLT_MAX) {
            y[i] = 0.0f;
        } else {
            const float e = expf(x[i] - max);
            y[i] = e;
            sum += (double) e;
        }
    }
    const float scale = (float) ((1.0 - loss_eps) / sum);
    for (int64_t i = 0; i < nc; i++) {
        y[i] = y[i] * scale + (float) loss_eps;
    }
}

// The work buffer holds nth partial sums, then one scratch row of nc floats
// per thread. INIT clears it (thread 0), COMPUTE adds each thread's rows to
// its own partial sum, FINALIZE (one call) reduces the partial sums.
void ggml_compute_cross_entropy_loss(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src0 = dst->src[0];
    const struct ggml_tensor * src1 = dst->src[1];

    if (src0->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }

    const int ith = params->ith;
    const int nth = params->nth;
    const int nc  = (int) src0->ne[0];
    const int nr  = (int) ggml_nrows(src0);

    GGML_ASSERT(ggml_is_contiguous(src0));
    GGML_ASSERT(ggml_is_contiguous(src1));
    GGML_ASSERT(ggml_is_scalar(dst));
    GGML_ASSERT(ggml_are_same_shape(src0, src1));
    GGML_ASSERT(params->wsize >= sizeof(float) * (nth + nth * nc));

    float * sums = (float *) params->wdata;

    if (params->type == GGML_TASK_TYPE_INIT) {
        if (ith == 0) {
            memset(sums, 0, sizeof(float) * (nth + nth * nc));
        }
        return;
    }

    if (params->type == GGML_TASK_TYPE_FINALIZE) {
        if (ith == 0) {
            float * out = (float *) dst->data;
            double total = 0.0;
            for (int t = 0; t < nth; t++) {
                total += (double) sums[t];
            }
            out[0] = (float) total;
            out[0] *= -1.0f / (float) nr;
        }
        return;
    }

    int64_t ir0, ir1;
    kernel_block_split(nr, ith, nth, &ir0, &ir1);

    float * st = sums + nth + (size_t) ith * nc;

    for (int64_t i1 = ir0; i1 < ir1; i1++) {
        const float * s0 = (const float *) ((const char *) src0->data + i1 * src0->nb[1]);
        const float * s1 = (const float *) ((const char *) src1->data + i1 * src1->nb[1]);

        loss_softmax_row(nc, st, s0);
        double row = 0.0;
        for (int i = 0; i < nc; i++) {
            st[i] = logf(st[i]) * s1[i];
            row += (double) st[i];
        }
        sums[ith] += (float) row;
    }
}

void ggml_compute_cross_entropy_loss_back(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src0 = dst->src[0];
    const struct ggml_tensor * src1 = dst->src[1];
    const struct ggml_tensor * opt0 = dst->src[2];

    if (src0->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }
    GGML_ASSERT(ggml_is_contiguous(dst));
    GGML_ASSERT(ggml_is_contiguous(src0));
    GGML_ASSERT(ggml_is_contiguous(src1));
    GGML_ASSERT(ggml_is_contiguous(opt0));
    GGML_ASSERT(ggml_are_same_shape(src0, src1) && ggml_are_same_shape(src0, dst));

    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }

    const int64_t nc = src0->ne[0];
    const int64_t nr = ggml_nrows(src0);

    const float d = ((const float *) opt0->data)[0] * (1.0f / (float) nr);

    int64_t ir0, ir1;
    kernel_block_split(nr, params->ith, params->nth, &ir0, &ir1);

    for (int64_t i1 = ir0; i1 < ir1; i1++) {
        float       * ds0 = (float *) ((char *) dst->data + i1 * dst->nb[1]);
        const float * s0  = (const float *) ((const char *) src0->data + i1 * src0->nb[1]);
        const float * s1  = (const float *) ((const char *) src1->data + i1 * src1->nb[1]);

        loss_softmax_row(nc, ds0, s0);
        for (int64_t i = 0; i < nc; i++) {
            ds0[i] = (ds0[i] - s1[i]) * d;
        }
    }
}

} // namespace GGML_NS
