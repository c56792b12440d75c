// Constructors of the piecewise-linear activations HARDSWISH and
// HARDSIGMOID, unary operations that only the current generation has. They
// have no named in-place form.

#include "ggml-ops.h"

extern "C" {

struct ggml_tensor * ggml_hardswish(struct ggml_context * ctx, struct ggml_tensor * a) {
    return ggml_unary(ctx, a, GGML_UNARY_OP_HARDSWISH);
}

struct ggml_tensor * ggml_hardsigmoid(struct ggml_context * ctx, struct ggml_tensor * a) {
    return ggml_unary(ctx, a, GGML_UNARY_OP_HARDSIGMOID);
}

} // extern "C"
