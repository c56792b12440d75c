// The piecewise-linear activations of mobile vision encoders, rows of the
// unary table that only the current generation has: HARDSWISH, x * relu6(x
// + 3) / 6, and HARDSIGMOID, relu6(x + 3) / 6. Computed directly on one
// thread.

#include "compute.h"

#include <math.h>

namespace GGML_NS {

static const float HARD_C = 0.16666667f; // multiplied by, never divided by 6

void unary_hardswish(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    kernel_unary_direct(params, dst, [](float x) {
        const float t = (x + 3.0f) * HARD_C;
        return x * fminf(fmaxf(t, 0.0f), 1.0f);
    });
}

void unary_hardsigmoid(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    kernel_unary_direct(params, dst, [](float x) {
        const float t = (x + 3.0f) * HARD_C;
        return fminf(fmaxf(t, 0.0f), 1.0f);
    });
}

} // namespace GGML_NS
