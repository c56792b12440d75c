// Scalar references of the row primitives. They keep the vector forms'
// association (32 lanes, fused multiply-adds, the same reduction tree) so the
// two can be compared bit for bit.

#include "vec.h"

#include <math.h>

namespace GGML_NS {

// The two dot products fill 32 lane accumulators over the largest multiple of 32 elements, fold
// them here, then add the leftover elements one at a time. The axpy and mad32 loops instead update
// y in place, one element at a time, with fused operations.
static float reduce_lanes(const float acc[32]) {
    float r[8];
    for (int l = 0; l < 8; l++) {
        r[l] = (acc[l] + acc[8 + l]) + (acc[16 + l] + acc[24 + l]);
    }
    float t[4];
    for (int j = 0; j < 4; j++) {
        t[j] = r[j] + r[j + 4];
    }
    return (t[0] + t[1]) + (t[2] + t[3]);
}

void ggml_vec_dot_f32_f32_ref(int n, float * s, const float * x, const float * y) {
    // Clearing the low five bits rounds n down to a multiple of 32: n = 70 gives 64 lane elements
    // and a tail of 6. For n of 0 or less both loops are skipped and the result is 0.
    const int np = n > 0 ? (n & ~31) : 0;
    float acc[32] = {0};
    for (int i = 0; i < np; i += 32) {
        for (int l = 0; l < 32; l++) {
            acc[l] = fmaf(x[i + l], y[i + l], acc[l]);
        }
    }
    float sum = reduce_lanes(acc);
    for (int i = np; i < n; ++i) {
        sum += x[i] * y[i];
    }
    *s = sum;
}

void ggml_vec_dot_f16_f16_ref(int n, float * s, const ggml_fp16_t * x, const ggml_fp16_t * y) {
    const int np = n > 0 ? (n & ~31) : 0;
    float acc[32] = {0};
    for (int i = 0; i < np; i += 32) {
        for (int l = 0; l < 32; l++) {
            acc[l] = fmaf(ggml_compute_fp16_to_fp32(x[i + l]), ggml_compute_fp16_to_fp32(y[i + l]), acc[l]);
        }
    }
    // The tail adds up in double, as dot_f16_rows does; a float sum could round differently.
    double sum = reduce_lanes(acc);
    for (int i = np; i < n; ++i) {
        sum += (double) (GGML_FP16_TO_FP32(x[i]) * GGML_FP16_TO_FP32(y[i]));
    }
    *s = (float) sum;
}

void ggml_vec_axpy_f32_ref(int n, float * y, const float * x, float v) {
    for (int i = 0; i < n; ++i) {
        y[i] = fmaf(x[i], v, y[i]);
    }
}

void ggml_vec_mad32_f32_ref(int n, int xs, int vs, float * y, const float * xv, const float * vv) {
    for (int i = 0; i < n; ++i) {
        float a = y[i];
        for (int k = 0; k < 32; k++) {
            const float * xk = (const float *) ((const char *) xv + (int32_t) (k * xs));
            const float v = *(const float *) ((const char *) vv + (int32_t) (k * vs));
            a = fmaf(xk[i], v, a);
        }
        y[i] = a;
    }
}

} // namespace GGML_NS
