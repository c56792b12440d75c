#pragma once

// The operation constructors of the first generation (internal names).
// Each checks its operands with GGML_V1_ASSERT, makes its result (a new
// tensor or a view) and records the operation; nothing is computed here.

#include "ggml-v1-impl.h"

namespace ggml_v1 {

// A tensor the constructor needs, or the assertion after the pool message.
tensor * checked(tensor * t);
// Operations without a gradient rule stop with "false" on such operands.
void refuse_gradient(bool has_gradient);

#define GGML_V1_PAIR(name, ...)                          \
    tensor * name(context * ctx, __VA_ARGS__);           \
    tensor * name##_inplace(context * ctx, __VA_ARGS__);

GGML_V1_PAIR(dup, tensor * a)
GGML_V1_PAIR(add, tensor * a, tensor * b)
GGML_V1_PAIR(sub, tensor * a, tensor * b)
GGML_V1_PAIR(mul, tensor * a, tensor * b)
GGML_V1_PAIR(div, tensor * a, tensor * b)
GGML_V1_PAIR(sqr, tensor * a)
GGML_V1_PAIR(sqrt, tensor * a)
GGML_V1_PAIR(abs, tensor * a)
GGML_V1_PAIR(sgn, tensor * a)
GGML_V1_PAIR(neg, tensor * a)
GGML_V1_PAIR(step, tensor * a)
GGML_V1_PAIR(relu, tensor * a)
GGML_V1_PAIR(gelu, tensor * a)
GGML_V1_PAIR(norm, tensor * a)
GGML_V1_PAIR(scale, tensor * a, tensor * b)
GGML_V1_PAIR(cpy, tensor * a, tensor * b)
#undef GGML_V1_PAIR

tensor * sum(context * ctx, tensor * a);
tensor * mean(context * ctx, tensor * a);
tensor * repeat(context * ctx, tensor * a, tensor * b);
tensor * mul_mat(context * ctx, tensor * a, tensor * b);
tensor * reshape(context * ctx, tensor * a, tensor * b);
tensor * reshape_2d(context * ctx, tensor * a, int ne0, int ne1);
tensor * reshape_3d(context * ctx, tensor * a, int ne0, int ne1, int ne2);
tensor * view_1d(context * ctx, tensor * a, int ne0, size_t offset);
tensor * view_2d(context * ctx, tensor * a, int ne0, int ne1, size_t nb1, size_t offset);
tensor * permute(context * ctx, tensor * a, int axis0, int axis1, int axis2, int axis3);
tensor * transpose(context * ctx, tensor * a);
tensor * get_rows(context * ctx, tensor * a, tensor * b);
tensor * diag_mask_inf(context * ctx, tensor * a, int n_past);
tensor * soft_max(context * ctx, tensor * a);
tensor * rope(context * ctx, tensor * a, int n_past, int n_dims, int mode);
void     set_param(context * ctx, tensor * t);

} // namespace ggml_v1

// The fused attention, feed-forward and 1-D convolutions both generations
// share (ggml/v1v2-core/v1v2-gen-fused.cpp).
#include "ggml-v1-switches.h"
#include "v1-names.h"
#include "v1v2-gen-fused-ops.inc"
#include "v1v2-names-end.h"
