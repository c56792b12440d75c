// Constructors of the masks, soft-max, rotary embedding, ALiBi, the
// caller-function operations and the parameter mark (the fused operations
// are shared with the first generation: ggml/v1v2-core/v1v2-gen-fused.cpp).
// Their scalar parameters ride in small I32 tensors in src1 or an opt slot.

#include "ggml-v2-ops.h"

namespace ggml_v2 {

// Masks and soft-max get a gradient when a has one, also in place.
static tensor * masked(context * ctx, ggml_v2_op op, tensor * a, bool inplace) {
    tensor * result = inplace ? op_view(ctx, a) : op_dup(ctx, a);
    result->op   = op;
    result->grad = a->grad != nullptr ? op_dup(ctx, result) : nullptr;
    result->src0 = a;
    return result;
}

static tensor * diag_mask(context * ctx, ggml_v2_op op, tensor * a, int n_past, bool inplace) {
    tensor * result = masked(ctx, op, a, inplace);
    result->src1    = op_params(ctx, { n_past, inplace ? 1 : 0 });
    return result;
}

tensor * diag_mask_inf(context * ctx, tensor * a, int n_past) {
    return diag_mask(ctx, GGML_V2_OP_DIAG_MASK_INF, a, n_past, false);
}

tensor * diag_mask_inf_inplace(context * ctx, tensor * a, int n_past) {
    return diag_mask(ctx, GGML_V2_OP_DIAG_MASK_INF, a, n_past, true);
}

tensor * diag_mask_zero(context * ctx, tensor * a, int n_past) {
    tensor * result = diag_mask(ctx, GGML_V2_OP_DIAG_MASK_ZERO, a, n_past, false);
    set_name(result->src1, "n_past, inplace");
    return result;
}

tensor * diag_mask_zero_inplace(context * ctx, tensor * a, int n_past) {
    tensor * result = diag_mask(ctx, GGML_V2_OP_DIAG_MASK_ZERO, a, n_past, true);
    set_name(result->src1, "n_past, inplace");
    return result;
}

tensor * soft_max(context * ctx, tensor * a) { return masked(ctx, GGML_V2_OP_SOFT_MAX, a, false); }
tensor * soft_max_inplace(context * ctx, tensor * a) { return masked(ctx, GGML_V2_OP_SOFT_MAX, a, true); }

// Rotary parameters whose last pair would reach past the row (or head), or
// a NeoX rotation of no values, are refused here: the loaders validate the
// rotary width of a file before it gets this far.
static void check_rope(const tensor * a, int n_past, int n_dims, int mode) {
    GGML_V2_ASSERT(n_past >= 0);
    GGML_V2_ASSERT(n_dims >= 0 && n_dims <= a->ne[0]);
    GGML_V2_ASSERT(n_dims % 2 == 0);
    if (mode & 2) {
        GGML_V2_ASSERT(n_dims > 0);
    } else {
        GGML_V2_ASSERT(a->ne[0] % 2 == 0);
    }
}

static tensor * rope_impl(context * ctx, tensor * a, int n_past, int n_dims, int mode, bool inplace) {
    check_rope(a, n_past, n_dims, mode);
    const bool is_node = !inplace && a->grad != nullptr;
    tensor * result = inplace ? op_view(ctx, a) : op_dup(ctx, a);
    result->op   = GGML_V2_OP_ROPE;
    result->grad = is_node ? op_dup(ctx, result) : nullptr;
    result->src0 = a;
    result->src1 = op_params(ctx, { n_past, n_dims, mode });
    return result;
}

tensor * rope(context * ctx, tensor * a, int n_past, int n_dims, int mode) {
    return rope_impl(ctx, a, n_past, n_dims, mode, false);
}

tensor * rope_inplace(context * ctx, tensor * a, int n_past, int n_dims, int mode) {
    return rope_impl(ctx, a, n_past, n_dims, mode, true);
}

tensor * rope_back(context * ctx, tensor * a, int n_past, int n_dims, int mode) {
    check_rope(a, n_past, n_dims, mode);
    if (a->grad != nullptr) {
        GGML_V2_ASSERT(false); // no backward pass for it
    }
    tensor * result = op_dup(ctx, a);
    result->op   = GGML_V2_OP_ROPE_BACK;
    result->src0 = a;
    result->src1 = op_params(ctx, { n_past, n_dims, mode });
    set_name(result->src1, "n_past, n_dims, mode");
    return result;
}

tensor * alibi(context * ctx, tensor * a, int n_past, int n_head) {
    GGML_V2_ASSERT(n_past >= 0);
    if (a->grad != nullptr) {
        GGML_V2_ASSERT(false); // no backward pass for it
    }
    tensor * result = op_view(ctx, a);
    result->op   = GGML_V2_OP_ALIBI;
    result->src0 = a;
    result->src1 = op_params(ctx, { n_past, n_head });
    return result;
}

// The caller's function address in the 8 bytes of a two-element I32 tensor,
// allocated before the result like any tensor (in the scratch when one is
// active), but with its data also in a no_alloc context.
static tensor * function_address(context * ctx, const void * fun, size_t size) {
    tensor * addr = checked(arena::new_with_data(ctx, GGML_V2_TYPE_I32, 2));
    memcpy(addr->data, fun, size);
    return addr;
}

static tensor * map_impl(context * ctx, ggml_v2_op op, tensor * a, tensor * b, tensor * addr, bool inplace) {
    const bool is_node = !inplace && (a->grad != nullptr || (b != nullptr && b->grad != nullptr));
    tensor * result = inplace ? op_view(ctx, a) : op_dup(ctx, a);
    result->op     = op;
    result->grad   = is_node ? op_dup(ctx, result) : nullptr;
    result->src0   = a;
    result->src1   = b;
    result->opt[0] = addr;
    return result;
}

static tensor * map_unary_impl(context * ctx, tensor * a, ggml_v2_unary_op_f32_t fun, bool inplace) {
    tensor * addr = function_address(ctx, &fun, sizeof(fun));
    return map_impl(ctx, GGML_V2_OP_MAP_UNARY, a, nullptr, addr, inplace);
}

static tensor * map_binary_impl(context * ctx, tensor * a, tensor * b, ggml_v2_binary_op_f32_t fun, bool inplace) {
    GGML_V2_ASSERT(ggml_v2_are_same_shape(a, b));
    tensor * addr = function_address(ctx, &fun, sizeof(fun));
    return map_impl(ctx, GGML_V2_OP_MAP_BINARY, a, b, addr, inplace);
}

tensor * map_unary_f32(context * ctx, tensor * a, ggml_v2_unary_op_f32_t fun) {
    return map_unary_impl(ctx, a, fun, false);
}

tensor * map_unary_inplace_f32(context * ctx, tensor * a, ggml_v2_unary_op_f32_t fun) {
    return map_unary_impl(ctx, a, fun, true);
}

tensor * map_binary_f32(context * ctx, tensor * a, tensor * b, ggml_v2_binary_op_f32_t fun) {
    return map_binary_impl(ctx, a, b, fun, false);
}

tensor * map_binary_inplace_f32(context * ctx, tensor * a, tensor * b, ggml_v2_binary_op_f32_t fun) {
    return map_binary_impl(ctx, a, b, fun, true);
}

void set_param(context * ctx, tensor * tensor) {
    tensor->is_param = true;
    GGML_V2_ASSERT(tensor->grad == NULL);
    tensor->grad = op_dup(ctx, tensor);
}

} // namespace ggml_v2
