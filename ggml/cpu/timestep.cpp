// The generators of a diffusion model's time inputs: evenly spaced float
// ranges (ARANGE) and the sinusoidal timestep embedding. Both interleave
// their elements or frequencies over the threads.

#include "compute.h"

#include <math.h>

namespace GGML_NS {

void ggml_compute_arange(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    if (dst->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }
    GGML_ASSERT(dst->nb[0] == sizeof(float));

    const float start = get_op_params_f32(dst, 0);
    const float stop  = get_op_params_f32(dst, 1);
    const float step  = get_op_params_f32(dst, 2);

    const int64_t steps = (int64_t) ceilf((stop - start) / step);
    GGML_ASSERT(ggml_nelements(dst) == steps);

    float * const y = (float *) dst->data;
    for (int64_t i = params->ith; i < steps; i += params->nth) {
        y[i] = fmaf((float) i, step, start);
    }
}

void ggml_compute_timestep_embedding(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src0 = dst->src[0];
    if (src0->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }
    GGML_ASSERT(src0->nb[0] == sizeof(float));

    const int dim        = get_op_params_i32(dst, 0);
    const int max_period = get_op_params_i32(dst, 1);
    GGML_ASSERT(dim >= 0 && dst->ne[0] >= dim + (dim % 2) && dst->ne[1] >= src0->ne[0]);
    GGML_ASSERT(dst->nb[0] == sizeof(float));

    const int half = dim / 2;
    const float L = logf((float) max_period);
    const float q = 1.0f / (float) half;

    for (int64_t i = 0; i < src0->ne[0]; i++) {
        const float t = ((const float *) src0->data)[i];
        float * row = (float *) ((char *) dst->data + i * dst->nb[1]);
        for (int64_t j = params->ith; j < half; j += params->nth) {
            const float freq = expf(-((float) j * L) * q);
            const float a = t * freq;
            float s, c;
            sincosf(a, &s, &c);
            row[j] = c;
            row[j + half] = s;
        }
        if (dim % 2 != 0 && params->ith == 0) {
            // an odd dim leaves two extra columns: both hold zero rather
            // than whatever the buffer held before
            row[dim - 1] = 0.0f;
            row[dim] = 0.0f;
        }
    }
}

} // namespace GGML_NS
