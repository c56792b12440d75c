// Constructors of copies, reshapes, views, permutations and transposes,
// row gathering, the in-place masking, softmax and rotary embedding (the
// fused operations are shared with the second generation:
// ggml/v1v2-core/v1v2-gen-fused.cpp). None of these has a gradient rule, so
// operands with gradients are refused (the in-place CPY excepted). Reshapes
// and views check no bounds: the caller keeps them inside the tensor they
// view.

#include "ggml-v1-ops.h"

namespace ggml_v1 {

static tensor * cpy_impl(context * ctx, tensor * a, tensor * b, bool inplace) {
    GGML_V1_ASSERT(ggml_v1_nelements(a) == ggml_v1_nelements(b));
    if (!inplace) {
        refuse_gradient(a->grad != nullptr || b->grad != nullptr);
    }
    // a view of the destination in both forms: the copy shows through b
    tensor * result = checked(view_tensor(ctx, b));
    result->op   = GGML_V1_OP_CPY;
    result->src0 = a;
    result->src1 = b;
    return result;
}

tensor * cpy(context * ctx, tensor * a, tensor * b) { return cpy_impl(ctx, a, b, false); }
tensor * cpy_inplace(context * ctx, tensor * a, tensor * b) { return cpy_impl(ctx, a, b, true); }

// A record of n_dims and ne over a's data (plus offset bytes).
static tensor * over_data(context * ctx, ggml_v1_op op, tensor * a, int n_dims, const int32_t * ne, size_t offset) {
    tensor * result = checked(new_tensor_impl(ctx, a->type, n_dims, ne, (char *) a->data + offset));
    result->op   = op;
    result->src0 = a;
    return result;
}

tensor * reshape(context * ctx, tensor * a, tensor * b) {
    GGML_V1_ASSERT(ggml_v1_is_contiguous(a));
    GGML_V1_ASSERT(ggml_v1_is_contiguous(b));
    GGML_V1_ASSERT(ggml_v1_nelements(a) == ggml_v1_nelements(b));
    refuse_gradient(a->grad != nullptr || b->grad != nullptr);
    return over_data(ctx, GGML_V1_OP_RESHAPE, a, b->n_dims, b->ne, 0);
}

// Extents in 64 bits: a product past the 32-bit element count never equals
// a real tensor's count.
tensor * reshape_2d(context * ctx, tensor * a, int ne0, int ne1) {
    GGML_V1_ASSERT(ggml_v1_is_contiguous(a));
    GGML_V1_ASSERT(ggml_v1_nelements(a) == (int64_t) ne0*ne1);
    refuse_gradient(a->grad != nullptr);
    const int32_t ne[2] = { ne0, ne1 };
    return over_data(ctx, GGML_V1_OP_RESHAPE, a, 2, ne, 0);
}

tensor * reshape_3d(context * ctx, tensor * a, int ne0, int ne1, int ne2) {
    GGML_V1_ASSERT(ggml_v1_is_contiguous(a));
    GGML_V1_ASSERT(ggml_v1_nelements(a) == (int64_t) ne0*ne1*ne2);
    refuse_gradient(a->grad != nullptr);
    const int32_t ne[3] = { ne0, ne1, ne2 };
    return over_data(ctx, GGML_V1_OP_RESHAPE, a, 3, ne, 0);
}

tensor * view_1d(context * ctx, tensor * a, int ne0, size_t offset) {
    refuse_gradient(a->grad != nullptr);
    return over_data(ctx, GGML_V1_OP_VIEW, a, 1, &ne0, offset);
}

tensor * view_2d(context * ctx, tensor * a, int ne0, int ne1, size_t nb1, size_t offset) {
    refuse_gradient(a->grad != nullptr);
    const int32_t ne[2] = { ne0, ne1 };
    tensor * result = over_data(ctx, GGML_V1_OP_VIEW, a, 2, ne, offset);
    result->nb[1] = nb1;
    result->nb[2] = nb1 * (size_t) ne1;
    result->nb[3] = result->nb[2];
    return result;
}

tensor * permute(context * ctx, tensor * a, int axis0, int axis1, int axis2, int axis3) {
    GGML_V1_ASSERT(axis0 >= 0 && axis0 < GGML_V1_MAX_DIMS);
    GGML_V1_ASSERT(axis1 >= 0 && axis1 < GGML_V1_MAX_DIMS);
    GGML_V1_ASSERT(axis2 >= 0 && axis2 < GGML_V1_MAX_DIMS);
    GGML_V1_ASSERT(axis3 >= 0 && axis3 < GGML_V1_MAX_DIMS);
    GGML_V1_ASSERT(axis0 != axis1);
    GGML_V1_ASSERT(axis0 != axis2);
    GGML_V1_ASSERT(axis0 != axis3);
    GGML_V1_ASSERT(axis1 != axis2);
    GGML_V1_ASSERT(axis1 != axis3);
    GGML_V1_ASSERT(axis2 != axis3);
    refuse_gradient(a->grad != nullptr);
    tensor * result = checked(view_tensor(ctx, a));
    const int axes[GGML_V1_MAX_DIMS] = { axis0, axis1, axis2, axis3 };
    for (int i = 0; i < GGML_V1_MAX_DIMS; ++i) {
        result->ne[axes[i]] = a->ne[i];
        result->nb[axes[i]] = a->nb[i];
    }
    result->op   = GGML_V1_OP_PERMUTE;
    result->src0 = a;
    return result;
}

tensor * transpose(context * ctx, tensor * a) {
    refuse_gradient(a->grad != nullptr);
    tensor * result = checked(view_tensor(ctx, a));
    result->ne[0] = a->ne[1];
    result->ne[1] = a->ne[0];
    result->nb[0] = a->nb[1];
    result->nb[1] = a->nb[0];
    result->op   = GGML_V1_OP_TRANSPOSE;
    result->src0 = a;
    return result;
}

tensor * get_rows(context * ctx, tensor * a, tensor * b) {
    GGML_V1_ASSERT(ggml_v1_is_matrix(a) && ggml_v1_is_vector(b) && b->type == GGML_V1_TYPE_I32);
    refuse_gradient(a->grad != nullptr || b->grad != nullptr);
    tensor * result = checked(new_tensor_2d(ctx, GGML_V1_TYPE_F32, a->ne[0], b->ne[0]));
    result->op   = GGML_V1_OP_GET_ROWS;
    result->src0 = a;
    result->src1 = b;
    return result;
}

// The in-place operations of this generation: a view of a and its op.
static tensor * in_place(context * ctx, ggml_v1_op op, tensor * a) {
    refuse_gradient(a->grad != nullptr);
    tensor * result = checked(view_tensor(ctx, a));
    result->op   = op;
    result->src0 = a;
    return result;
}

tensor * diag_mask_inf(context * ctx, tensor * a, int n_past) {
    tensor * result = in_place(ctx, GGML_V1_OP_DIAG_MASK_INF, a);
    // a constant: always in the pool, whatever scratch is active
    result->src1 = checked(new_i32(ctx, n_past));
    return result;
}

tensor * soft_max(context * ctx, tensor * a) { return in_place(ctx, GGML_V1_OP_SOFT_MAX, a); }

// Only adjacent pairs of the first n_dims values turn, so n_dims must be
// even and inside the row: a file's rotary width never writes past it.
tensor * rope(context * ctx, tensor * a, int n_past, int n_dims, int mode) {
    GGML_V1_ASSERT(n_past >= 0);
    GGML_V1_ASSERT(n_dims >= 0 && n_dims <= a->ne[0]);
    GGML_V1_ASSERT(n_dims % 2 == 0);
    tensor * result = in_place(ctx, GGML_V1_OP_ROPE, a);
    // filled directly, so it follows an active scratch like any tensor
    tensor * params = checked(new_tensor_1d(ctx, GGML_V1_TYPE_I32, 3));
    ((int32_t *) params->data)[0] = n_past;
    ((int32_t *) params->data)[1] = n_dims;
    ((int32_t *) params->data)[2] = mode;
    result->src1 = params;
    return result;
}

} // namespace ggml_v1
