// ROPE of the first generation: one task, adjacent pairs of the first
// n_dims values of each row turned, every angle from its own exp() in
// double precision, the destination addressed with src0's strides (the
// node is a view of src0, so untouched values keep theirs).

#include "ggml-v1-kernels.h"

#include <math.h>

namespace ggml_v1 {

namespace {

struct f32_values {
    static double load(const void * p) { return (double) *(const float *) p; }
    static void store(void * p, double v) { *(float *) p = (float) v; }
};

struct f16_values {
    static double load(const void * p) { return (double) fp16_to_fp32(*(const ggml_v1_fp16_t *) p); }
    static void store(void * p, double v) { *(ggml_v1_fp16_t *) p = fp32_to_fp16((float) v); }
};

} // namespace

template <class V> static void rope_rows(const tensor * src0, const tensor * src1, tensor * dst) {
    const int32_t * p      = (const int32_t *) src1->data;
    const int       n_past = p[0];
    const int       n_dims = p[1];
    const int       mode   = p[2];
    const double    inv    = 1.0 / n_dims;
    const size_t    width  = src0->nb[0];
    for (int i3 = 0; i3 < src0->ne[3]; ++i3) {
        for (int i2 = mode != 0 ? n_past : 0; i2 < src0->ne[2]; ++i2) {
            const int pos = mode != 0 ? i2 : n_past + i2;
            for (int i1 = 0; i1 < src0->ne[1]; ++i1) {
                for (int i0 = 0; i0 < n_dims; i0 += 2) {
                    const double theta = i0 == 0 ? 1.0 : exp(-i0 * inv * 9.210340371976184);
                    double       sin_t, cos_t;
                    sincos(pos * theta, &sin_t, &cos_t);
                    // offsets in 64 bits: rows past 2 GiB are addressed right
                    const size_t off = i3 * src0->nb[3] + i2 * src0->nb[2] + i1 * src0->nb[1] + i0 * width;
                    const char * x   = (const char *) src0->data + off;
                    char *       y   = (char *) dst->data + off;
                    const double x0  = V::load(x);
                    const double x1  = V::load(x + width);
                    V::store(y, x0 * cos_t - x1 * sin_t);
                    V::store(y + width, x0 * sin_t + x1 * cos_t);
                }
            }
        }
    }
}

void compute_forward_rope(const params_t * params, const tensor * src0, const tensor * src1, tensor * dst) {
    if (!kernel_takes(src0->type, src0->type == GGML_V1_TYPE_F32 || src0->type == GGML_V1_TYPE_F16) ||
        !computing(params)) {
        return;
    }
    if (src0->type == GGML_V1_TYPE_F32) {
        rope_rows<f32_values>(src0, src1, dst);
    } else {
        rope_rows<f16_values>(src0, src1, dst);
    }
}

} // namespace ggml_v1
