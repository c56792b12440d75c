#pragma once

// The operation constructors of the second generation (internal names;
// the exported ggml_v2_* wrappers come from ggml-v2-exports.inc) and the
// helpers they share. A constructor records its operation in a new tensor
// and computes nothing.

#include "ggml-v2-impl.h"

#include <initializer_list>

namespace ggml_v2 {

// A constructor's allocation: the pool message has been printed when the
// allocator gave none, and the constructor stops here instead of writing
// through it.
tensor * checked(tensor * tensor);
tensor * op_dup(context * ctx, const tensor * a);
tensor * op_view(context * ctx, const tensor * a);
// A 1-D I32 tensor of the values, allocated with the scratch and no_alloc
// parked so it lives in the pool with its data.
tensor * op_params(context * ctx, std::initializer_list<int32_t> values);

#define V2_UNARY(name) \
    tensor * name(context * ctx, tensor * a); \
    tensor * name##_inplace(context * ctx, tensor * a);
#define V2_BINARY(name) \
    tensor * name(context * ctx, tensor * a, tensor * b); \
    tensor * name##_inplace(context * ctx, tensor * a, tensor * b);
V2_UNARY(dup)
V2_BINARY(add)
V2_BINARY(add1)
V2_BINARY(sub)
V2_BINARY(mul)
V2_BINARY(div)
V2_UNARY(sqr)
V2_UNARY(sqrt)
V2_UNARY(log)
V2_UNARY(abs)
V2_UNARY(sgn)
V2_UNARY(neg)
V2_UNARY(step)
V2_UNARY(relu)
V2_UNARY(gelu)
V2_UNARY(silu)
V2_UNARY(norm)
V2_UNARY(rms_norm)
V2_UNARY(cont)
V2_UNARY(soft_max)
V2_BINARY(scale)
V2_BINARY(cpy)
#undef V2_UNARY
#undef V2_BINARY

tensor * acc(context * ctx, tensor * a, tensor * b, size_t nb1, size_t nb2, size_t nb3, size_t offset);
tensor * acc_inplace(context * ctx, tensor * a, tensor * b, size_t nb1, size_t nb2, size_t nb3, size_t offset);
tensor * set(context * ctx, tensor * a, tensor * b, size_t nb1, size_t nb2, size_t nb3, size_t offset);
tensor * set_inplace(context * ctx, tensor * a, tensor * b, size_t nb1, size_t nb2, size_t nb3, size_t offset);
tensor * set_1d(context * ctx, tensor * a, tensor * b, size_t offset);
tensor * set_1d_inplace(context * ctx, tensor * a, tensor * b, size_t offset);
tensor * set_2d(context * ctx, tensor * a, tensor * b, size_t nb1, size_t offset);
tensor * set_2d_inplace(context * ctx, tensor * a, tensor * b, size_t nb1, size_t offset);
tensor * sum(context * ctx, tensor * a);
tensor * sum_rows(context * ctx, tensor * a);
tensor * mean(context * ctx, tensor * a);
tensor * repeat(context * ctx, tensor * a, tensor * b);
tensor * silu_back(context * ctx, tensor * a, tensor * b);
tensor * rms_norm_back(context * ctx, tensor * a, tensor * b);
tensor * mul_mat(context * ctx, tensor * a, tensor * b);
tensor * reshape(context * ctx, tensor * a, tensor * b);
tensor * reshape_1d(context * ctx, tensor * a, int64_t ne0);
tensor * reshape_2d(context * ctx, tensor * a, int64_t ne0, int64_t ne1);
tensor * reshape_3d(context * ctx, tensor * a, int64_t ne0, int64_t ne1, int64_t ne2);
tensor * reshape_4d(context * ctx, tensor * a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3);
tensor * view_1d(context * ctx, tensor * a, int64_t ne0, size_t offset);
tensor * view_2d(context * ctx, tensor * a, int64_t ne0, int64_t ne1, size_t nb1, size_t offset);
tensor * view_3d(context * ctx, tensor * a, int64_t ne0, int64_t ne1, int64_t ne2, size_t nb1, size_t nb2,
                 size_t offset);
tensor * view_4d(context * ctx, tensor * a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3, size_t nb1,
                 size_t nb2, size_t nb3, size_t offset);
tensor * permute(context * ctx, tensor * a, int axis0, int axis1, int axis2, int axis3);
tensor * transpose(context * ctx, tensor * a);
tensor * get_rows(context * ctx, tensor * a, tensor * b);
tensor * get_rows_back(context * ctx, tensor * a, tensor * b, tensor * c);
tensor * diag(context * ctx, tensor * a);
tensor * diag_mask_inf(context * ctx, tensor * a, int n_past);
tensor * diag_mask_inf_inplace(context * ctx, tensor * a, int n_past);
tensor * diag_mask_zero(context * ctx, tensor * a, int n_past);
tensor * diag_mask_zero_inplace(context * ctx, tensor * a, int n_past);
tensor * rope(context * ctx, tensor * a, int n_past, int n_dims, int mode);
tensor * rope_inplace(context * ctx, tensor * a, int n_past, int n_dims, int mode);
tensor * rope_back(context * ctx, tensor * a, int n_past, int n_dims, int mode);
tensor * alibi(context * ctx, tensor * a, int n_past, int n_head);
tensor * map_unary_f32(context * ctx, tensor * a, ggml_v2_unary_op_f32_t fun);
tensor * map_unary_inplace_f32(context * ctx, tensor * a, ggml_v2_unary_op_f32_t fun);
tensor * map_binary_f32(context * ctx, tensor * a, tensor * b, ggml_v2_binary_op_f32_t fun);
tensor * map_binary_inplace_f32(context * ctx, tensor * a, tensor * b, ggml_v2_binary_op_f32_t fun);
void set_param(context * ctx, tensor * tensor);

} // namespace ggml_v2

// The fused attention, feed-forward and 1-D convolutions both generations
// share (ggml/v1v2-core/v1v2-gen-fused.cpp).
#include "ggml-v2-switches.h"
#include "v2-names.h"
#include "v1v2-gen-fused-ops.inc"
#include "v1v2-names-end.h"
