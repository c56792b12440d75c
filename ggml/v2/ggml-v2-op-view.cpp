// Constructors of copies, reshapes, views, permutations and transposes,
// row gathering and the diagonal matrix. Reshapes and views check no
// bounds: the caller keeps them inside the tensor they view.

#include "ggml-v2-ops.h"

namespace ggml_v2 {

// Builds graph nodes that lay a tensor's data out anew, copy it into another tensor or gather rows
// from it. Each constructor checks its inputs, creates the result, then sets op, gradient and
// sources; the gradient is an op_dup of the result, made only when a tracked source has one.
// Reshapes and views pass through over_data, which points into the memory of a. permute, transpose
// and the copies start from op_view, while get_rows, get_rows_back and diag allocate a new tensor.
static tensor * cpy_impl(context * ctx, tensor * a, tensor * b, bool inplace) {
    // Only the element counts must agree, not the shapes: a 4x6 tensor may be copied into a 1-D
    // one of 24.
    GGML_V2_ASSERT(ggml_v2_nelements(a) == ggml_v2_nelements(b));
    // The in-place form gets no gradient even when a or b has one, so that node is not tracked for
    // the backward pass.
    const bool is_node = !inplace && (a->grad != nullptr || b->grad != nullptr);
    // a view of the destination in both forms: the copy shows through b
    tensor * result = op_view(ctx, b);
    result->op   = GGML_V2_OP_CPY;
    result->grad = is_node ? op_dup(ctx, result) : nullptr;
    result->src0 = a;
    result->src1 = b;
    return result;
}

tensor * cpy(context * ctx, tensor * a, tensor * b) { return cpy_impl(ctx, a, b, false); }
tensor * cpy_inplace(context * ctx, tensor * a, tensor * b) { return cpy_impl(ctx, a, b, true); }

// A record of n_dims and ne over a's data (plus offset bytes).
static tensor * over_data(context * ctx, ggml_v2_op op, tensor * a, int n_dims, const int64_t * ne, size_t offset) {
    // The offset counts bytes, hence the char pointer: skipping 3 F32 elements takes 12. No
    // strides are passed in, so a caller that needs others sets them on the result afterwards.
    tensor * result = checked(new_tensor_impl(ctx, a->type, n_dims, ne, (char *) a->data + offset));
    const bool is_node = a->grad != nullptr;
    result->op   = op;
    result->grad = is_node ? op_dup(ctx, result) : nullptr;
    result->src0 = a;
    return result;
}

// Only the shape of b is used. It is not recorded as a source, and a gradient on b does not give
// the result one.
tensor * reshape(context * ctx, tensor * a, tensor * b) {
    // over_data does not carry over the strides of a, so a permuted or gapped tensor would have
    // its elements read in the wrong order.
    GGML_V2_ASSERT(ggml_v2_is_contiguous(a));
    GGML_V2_ASSERT(ggml_v2_is_contiguous(b));
    GGML_V2_ASSERT(ggml_v2_nelements(a) == ggml_v2_nelements(b));
    return over_data(ctx, GGML_V2_OP_RESHAPE, a, b->n_dims, b->ne, 0);
}

tensor * reshape_1d(context * ctx, tensor * a, int64_t ne0) {
    GGML_V2_ASSERT(ggml_v2_is_contiguous(a));
    GGML_V2_ASSERT(ggml_v2_nelements(a) == ne0);
    const int64_t ne[1] = { ne0 };
    return over_data(ctx, GGML_V2_OP_RESHAPE, a, 1, ne, 0);
}

tensor * reshape_2d(context * ctx, tensor * a, int64_t ne0, int64_t ne1) {
    GGML_V2_ASSERT(ggml_v2_is_contiguous(a));
    // No extent is inferred; the product must match exactly. 24 elements can become 4x6 or 8x3.
    GGML_V2_ASSERT(ggml_v2_nelements(a) == ne0*ne1);
    const int64_t ne[2] = { ne0, ne1 };
    return over_data(ctx, GGML_V2_OP_RESHAPE, a, 2, ne, 0);
}

tensor * reshape_3d(context * ctx, tensor * a, int64_t ne0, int64_t ne1, int64_t ne2) {
    GGML_V2_ASSERT(ggml_v2_is_contiguous(a));
    GGML_V2_ASSERT(ggml_v2_nelements(a) == ne0*ne1*ne2);
    const int64_t ne[3] = { ne0, ne1, ne2 };
    return over_data(ctx, GGML_V2_OP_RESHAPE, a, 3, ne, 0);
}

tensor * reshape_4d(context * ctx, tensor * a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    GGML_V2_ASSERT(ggml_v2_is_contiguous(a));
    GGML_V2_ASSERT(ggml_v2_nelements(a) == ne0*ne1*ne2*ne3);
    const int64_t ne[4] = { ne0, ne1, ne2, ne3 };
    return over_data(ctx, GGML_V2_OP_RESHAPE, a, 4, ne, 0);
}

// A view with a gradient keeps its byte offset for the backward pass.
static tensor * view_impl(context * ctx, tensor * a, int n_dims, const int64_t * ne, size_t offset) {
    tensor * result = over_data(ctx, GGML_V2_OP_VIEW, a, n_dims, ne, offset);
    // Without a gradient the offset survives only in the data pointer. permute keeps its axes in
    // the same view_info field, so a reader must look at op before interpreting the bytes.
    if (result->grad != nullptr) {
        memcpy(result->view_info, &offset, sizeof(offset));
    }
    return result;
}

tensor * view_1d(context * ctx, tensor * a, int64_t ne0, size_t offset) {
    const int64_t ne[1] = { ne0 };
    return view_impl(ctx, a, 1, ne, offset);
}

tensor * view_2d(context * ctx, tensor * a, int64_t ne0, int64_t ne1, size_t nb1, size_t offset) {
    const int64_t ne[2] = { ne0, ne1 };
    tensor * result = view_impl(ctx, a, 2, ne, offset);
    result->nb[1] = nb1;
    // The outer strides follow from nb1. For a 4x3 window on an F32 tensor with rows of 10, nb1 is
    // 40, so nb[2] and nb[3] are both 120. A gradient was already made inside view_impl, so these
    // strides are set on the result alone.
    result->nb[2] = result->nb[1] * ne1;
    result->nb[3] = result->nb[2];
    return result;
}

tensor * view_3d(context * ctx, tensor * a, int64_t ne0, int64_t ne1, int64_t ne2, size_t nb1, size_t nb2,
                 size_t offset) {
    const int64_t ne[3] = { ne0, ne1, ne2 };
    tensor * result = view_impl(ctx, a, 3, ne, offset);
    result->nb[1] = nb1;
    result->nb[2] = nb2;
    // The caller gives the row and plane strides; only the outermost is derived, as the plane
    // stride times the number of planes.
    result->nb[3] = result->nb[2] * ne2;
    return result;
}

tensor * view_4d(context * ctx, tensor * a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3, size_t nb1,
                 size_t nb2, size_t nb3, size_t offset) {
    const int64_t ne[4] = { ne0, ne1, ne2, ne3 };
    tensor * result = view_impl(ctx, a, 4, ne, offset);
    // All three outer strides come from the caller and none is checked against the extents.
    result->nb[1] = nb1;
    result->nb[2] = nb2;
    result->nb[3] = nb3;
    return result;
}

tensor * permute(context * ctx, tensor * a, int axis0, int axis1, int axis2, int axis3) {
    // Four axes in range and pairwise different form a permutation. Otherwise the loop below would
    // write outside ne and nb, or set one slot twice and leave another with the old value of a.
    GGML_V2_ASSERT(axis0 >= 0 && axis0 < GGML_V2_MAX_DIMS);
    GGML_V2_ASSERT(axis1 >= 0 && axis1 < GGML_V2_MAX_DIMS);
    GGML_V2_ASSERT(axis2 >= 0 && axis2 < GGML_V2_MAX_DIMS);
    GGML_V2_ASSERT(axis3 >= 0 && axis3 < GGML_V2_MAX_DIMS);
    GGML_V2_ASSERT(axis0 != axis1);
    GGML_V2_ASSERT(axis0 != axis2);
    GGML_V2_ASSERT(axis0 != axis3);
    GGML_V2_ASSERT(axis1 != axis2);
    GGML_V2_ASSERT(axis1 != axis3);
    GGML_V2_ASSERT(axis2 != axis3);

    const bool is_node = a->grad != nullptr;
    tensor * result = op_view(ctx, a);
    const int axes[4] = { axis0, axis1, axis2, axis3 };
    for (int i = 0; i < GGML_V2_MAX_DIMS; ++i) {
        // axes[i] tells where dimension i of a goes, not where dimension i of the result comes
        // from. With ne {2, 3, 4, 1} and axes 1, 2, 0, 3 the result is {4, 2, 3, 1}. Each stride
        // moves with its extent, so no data has to move.
        result->ne[axes[i]] = a->ne[i];
        result->nb[axes[i]] = a->nb[i];
    }
    result->op   = GGML_V2_OP_PERMUTE;
    // Comes after the loop so that op_dup is given the permuted extents.
    result->grad = is_node ? op_dup(ctx, result) : nullptr;
    result->src0 = a;
    if (is_node) {
        for (int i = 0; i < GGML_V2_MAX_DIMS; ++i) {
            result->view_info[i] = (char) axes[i];
        }
    }
    return result;
}

tensor * transpose(context * ctx, tensor * a) {
    const bool is_node = a->grad != nullptr;
    tensor * result = op_view(ctx, a);
    // Reading from a rather than from the result makes the swap work without a temporary. An F32
    // tensor with ne {5, 3} and nb {4, 20} becomes {3, 5} and {20, 4}; dimensions 2 and 3 stay as
    // they are.
    result->ne[0] = a->ne[1];
    result->ne[1] = a->ne[0];
    result->nb[0] = a->nb[1];
    result->nb[1] = a->nb[0];
    result->op   = GGML_V2_OP_TRANSPOSE;
    result->grad = is_node ? op_dup(ctx, result) : nullptr;
    result->src0 = a;
    return result;
}

tensor * get_rows(context * ctx, tensor * a, tensor * b) {
    // b holds the row numbers. Their values are not compared with the row count of a here.
    GGML_V2_ASSERT(ggml_v2_is_matrix(a) && ggml_v2_is_vector(b) && b->type == GGML_V2_TYPE_I32);
    const bool is_node = a->grad != nullptr || b->grad != nullptr;
    // The result is F32 whatever the type of a: with a of 8x100 and 5 indices in b it is 8x5.
    tensor * result = checked(new_tensor_2d(ctx, GGML_V2_TYPE_F32, a->ne[0], b->ne[0]));
    result->op   = GGML_V2_OP_GET_ROWS;
    result->grad = is_node ? op_dup(ctx, result) : nullptr;
    result->src0 = a;
    result->src1 = b;
    return result;
}

tensor * get_rows_back(context * ctx, tensor * a, tensor * b, tensor * c) {
    GGML_V2_ASSERT(ggml_v2_is_matrix(a) && ggml_v2_is_vector(b) && b->type == GGML_V2_TYPE_I32);
    GGML_V2_ASSERT(ggml_v2_is_matrix(c) && (a->ne[0] == c->ne[0]));
    const bool is_node = a->grad != nullptr || b->grad != nullptr;
    // c sets the shape of the result: a of 8x5 with c of 8x100 gives 8x100. A gradient on c alone
    // does not make the result a node.
    tensor * result = checked(new_tensor_2d(ctx, GGML_V2_TYPE_F32, c->ne[0], c->ne[1]));
    result->op     = GGML_V2_OP_GET_ROWS_BACK;
    result->grad   = is_node ? op_dup(ctx, result) : nullptr;
    result->src0   = a;
    result->src1   = b;
    result->opt[0] = c;
    return result;
}

tensor * diag(context * ctx, tensor * a) {
    GGML_V2_ASSERT(a->ne[1] == 1);
    const bool is_node = a->grad != nullptr;
    // The single row of a becomes the side of a square, and the outer dimensions are kept: {4, 1,
    // 2, 1} gives {4, 4, 2, 1}.
    const int64_t ne[4] = { a->ne[0], a->ne[0], a->ne[2], a->ne[3] };
    // At least two dimensions, since even a 1-D input yields a matrix.
    tensor * result = checked(new_tensor(ctx, a->type, a->n_dims > 2 ? a->n_dims : 2, ne));
    result->op   = GGML_V2_OP_DIAG;
    result->grad = is_node ? op_dup(ctx, result) : nullptr;
    result->src0 = a;
    return result;
}

} // namespace ggml_v2
