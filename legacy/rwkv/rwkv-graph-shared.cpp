/*
 * Computes the exponential, one minus x, the sigmoid and the pairwise maximum over rows of n
 * floats, element by element and without shared state, so dst may also be the source row.
 */
#include "rwkv-graph-shared.h"

#include <math.h>

namespace lantern_rwkv {

void rwkv_exp_impl(int n, float * dst, const float * src) {
    for (int i = 0; i < n; i++) {
        dst[i] = expf(src[i]);
    }
}

void rwkv_1_minus_x_impl(int n, float * dst, const float * src) {
    for (int i = 0; i < n; i++) {
        dst[i] = 1.0f - src[i];
    }
}

void rwkv_sigmoid_impl(int n, float * dst, const float * src) {
    for (int i = 0; i < n; i++) {
        dst[i] = 1.0f / (1.0f + expf(-src[i]));
    }
}

void rwkv_max_impl(int n, float * dst, const float * a, const float * b) {
    for (int i = 0; i < n; i++) {
        dst[i] = fmaxf(a[i], b[i]);
    }
}

}  // namespace lantern_rwkv
