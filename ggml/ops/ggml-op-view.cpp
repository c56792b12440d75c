// Constructors of the copy, set-into-window, reshape, view and permutation
// nodes. Views share their operand's data and only change sizes, strides and
// offset.

#include "ggml-ops.h"

namespace GGML_NS {

// SET and its 1d/2d forms. Strides and offset travel in signed 32-bit words;
// larger values are refused rather than truncated.
static struct ggml_tensor * set_impl(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                     size_t nb1, size_t nb2, size_t nb3, size_t offset, bool inplace) {
    GGML_ASSERT(ggml_nelements(a) >= ggml_nelements(b));
    GGML_ASSERT(nb1 <= INT32_MAX);
    GGML_ASSERT(nb2 <= INT32_MAX);
    GGML_ASSERT(nb3 <= INT32_MAX);
    GGML_ASSERT(offset <= INT32_MAX);

    // the in-place form keeps the gradient
    const bool is_node = op_any_grad({a, b});

    // The copying form gets a fresh tensor of a's type and sizes, while the in-place form gets a
    // view of a, so writing the result then writes a's own memory.
    struct ggml_tensor * result = op_new_result(ctx, a, inplace);

    // Five words, 20 bytes, in slots 0 to 4: the three strides, the offset, then the in-place
    // flag. A reader picks them by slot, so their order is part of the contract. The stride of
    // dimension 0 is not recorded.
    const int32_t params[] = { (int32_t) nb1, (int32_t) nb2, (int32_t) nb3, (int32_t) offset, inplace ? 1 : 0 };
    set_op_params(result, params, sizeof(params));

    return op_finish(ctx, result, GGML_OP_SET, is_node, {a, b});
}

// Expects ne to hold all GGML_MAX_DIMS sizes, unused ones set to 1, and checks nothing itself.
// Callers must first assert that a is contiguous and that the element counts agree, because the
// new strides come from ne alone and would otherwise address the wrong elements.
static struct ggml_tensor * reshape_impl(struct ggml_context * ctx, struct ggml_tensor * a, const int64_t * ne) {
    const bool is_node = op_any_grad({a});

    struct ggml_tensor * result = op_checked(ggml_new_tensor_impl(ctx, a->type, GGML_MAX_DIMS, ne, a, 0));
    tensor_name_join(result, a->name, " (reshaped)");

    return op_finish(ctx, result, GGML_OP_RESHAPE, is_node, {a});
}

// The view with contiguous strides; the 2d..4d forms set their own strides
// afterwards and then check the span with view_within_owner.
static struct ggml_tensor * view_impl(struct ggml_context * ctx, struct ggml_tensor * a, int n_dims,
                                      const int64_t * ne, size_t offset) {
    const bool is_node = op_any_grad({a});

    struct ggml_tensor * result = op_checked(ggml_new_tensor_impl(ctx, a->type, n_dims, ne, a, offset));
    tensor_name_join(result, a->name, " (view)");

    // Takes words 0 and 1, low half first, so unlike SET it is not limited to 31 bits: 4294967304
    // is stored as 8 and 1. This is the offset as passed, relative to a; the span check reads
    // view_offs instead.
    set_op_params_u64(result, 0, offset);

    // A gradient made here copies only type and sizes, so it stays valid when the 2d to 4d forms
    // replace the result's strides afterwards.
    return op_finish(ctx, result, GGML_OP_VIEW, is_node, {a});
}

// Whether the bytes a view reaches through its final strides, from its
// offset on, lie inside the tensor that owns the data. Overflow counts as
// outside.
static bool view_within_owner(const struct ggml_tensor * view) {
    // Has to run before the arithmetic below: with a size of 0, ne - 1 would be -1 and turn into a
    // huge unsigned number. An empty view passes whatever its offset.
    for (int i = 0; i < GGML_MAX_DIMS; ++i) {
        if (view->ne[i] <= 0) {
            return true; // reaches nothing
        }
    }

    const size_t blck_size = ggml_blck_size(view->type);
    size_t span;
    // For types stored value by value, a row reaches from its first element to the end of its last
    // one. Ten 4-byte floats with nb[0] = 4 give 9*4 + 4 = 40 bytes.
    if (blck_size == 1) {
        if (__builtin_mul_overflow((size_t) (view->ne[0] - 1), view->nb[0], &span) ||
            __builtin_add_overflow(span, ggml_type_size(view->type), &span)) {
            return false;
        }
    } else {
        // In block types nb[0] is the size of a whole block, so the product is divided by the
        // values per block. A q4_0 row of 64 values with 18-byte blocks gives 64*18/32 = 36 bytes.
        if (__builtin_mul_overflow((size_t) view->ne[0], view->nb[0], &span)) {
            return false;
        }
        span /= blck_size;
    }
    // Each higher dimension adds the distance to its last index. Five of the 40-byte rows at nb[1]
    // = 64 reach 40 + 4*64 = 296 bytes, less than 5*64 because nothing after the last row counts.
    // A dimension of size 1 adds 0, whatever its stride.
    for (int i = 1; i < GGML_MAX_DIMS; ++i) {
        size_t reach;
        if (__builtin_mul_overflow((size_t) (view->ne[i] - 1), view->nb[i], &reach) ||
            __builtin_add_overflow(span, reach, &span)) {
            return false;
        }
    }

    size_t end;
    if (__builtin_add_overflow(span, view->view_offs, &end)) {
        return false;
    }
    // The end is one past the last byte, so equality is allowed: a span of 296 at offset 8 ends at
    // 304 and fits an owner of exactly 304 bytes. view_src is dereferenced, so the argument must
    // be a view.
    return end <= ggml_nbytes(view->view_src);
}

} // namespace GGML_NS

using namespace GGML_NS;

extern "C" {

struct ggml_tensor * ggml_set(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, size_t nb1,
                              size_t nb2, size_t nb3, size_t offset) {
    return set_impl(ctx, a, b, nb1, nb2, nb3, offset, false);
}

struct ggml_tensor * ggml_set_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                      size_t nb1, size_t nb2, size_t nb3, size_t offset) {
    return set_impl(ctx, a, b, nb1, nb2, nb3, offset, true);
}

// Only the offset is chosen by the caller. The strides are a's own and still pass through the
// 32-bit limits, so an a with a larger nb[3] is refused even for a small offset.
struct ggml_tensor * ggml_set_1d(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                 size_t offset) {
    return set_impl(ctx, a, b, a->nb[1], a->nb[2], a->nb[3], offset, false);
}

struct ggml_tensor * ggml_set_1d_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                         size_t offset) {
    return set_impl(ctx, a, b, a->nb[1], a->nb[2], a->nb[3], offset, true);
}

// The caller picks the distance between rows; the two outer strides are taken from a.
struct ggml_tensor * ggml_set_2d(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, size_t nb1,
                                 size_t offset) {
    return set_impl(ctx, a, b, nb1, a->nb[2], a->nb[3], offset, false);
}

struct ggml_tensor * ggml_set_2d_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                         size_t nb1, size_t offset) {
    return set_impl(ctx, a, b, nb1, a->nb[2], a->nb[3], offset, true);
}

struct ggml_tensor * ggml_cpy(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    // Only the counts must match, so a 6x4 tensor may be copied into one of 24 elements. The
    // result takes its shape from b, not from a.
    GGML_ASSERT(ggml_nelements(a) == ggml_nelements(b));

    const bool is_node = op_any_grad({a, b});

    // the result stands for b after the copy
    struct ggml_tensor * result = op_checked(ggml_view_tensor(ctx, b));
    // With both named, the result reads like "b (copy of a)"; an unnamed b would leave that
    // without a head, so a's name leads instead.
    if (b->name[0] != '\0') {
        tensor_name_join(result, b->name, " (copy of ", a->name, ")");
    } else {
        tensor_name_join(result, a->name, " (copy)");
    }

    return op_finish(ctx, result, GGML_OP_CPY, is_node, {a, b});
}

struct ggml_tensor * ggml_cont(struct ggml_context * ctx, struct ggml_tensor * a) {
    const bool is_node = op_any_grad({a});

    // A separate tensor rather than a view, with a's sizes but contiguous strides. This is what
    // makes a permuted or transposed tensor acceptable to the reshape functions.
    struct ggml_tensor * result = op_new_result(ctx, a, false);
    tensor_name_join(result, a->name, " (cont)");

    return op_finish(ctx, result, GGML_OP_CONT, is_node, {a});
}

struct ggml_tensor * ggml_cont_4d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1,
                                  int64_t ne2, int64_t ne3) {
    GGML_ASSERT(ggml_nelements(a) == (ne0*ne1*ne2*ne3));

    struct ggml_tensor * result = op_checked(ggml_new_tensor_4d(ctx, a->type, ne0, ne1, ne2, ne3));
    tensor_name_join(result, a->name, " (cont)");

    // Passes false where ggml_cont passes is_node, so the result of this form and of the 1d to 3d
    // forms built on it has no gradient tensor, even when a has one.
    return op_finish(ctx, result, GGML_OP_CONT, false, {a});
}

struct ggml_tensor * ggml_cont_1d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0) {
    return ggml_cont_4d(ctx, a, ne0, 1, 1, 1);
}

struct ggml_tensor * ggml_cont_2d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1) {
    return ggml_cont_4d(ctx, a, ne0, ne1, 1, 1);
}

struct ggml_tensor * ggml_cont_3d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1,
                                  int64_t ne2) {
    return ggml_cont_4d(ctx, a, ne0, ne1, ne2, 1);
}

// b may be non-contiguous: only its sizes are used, and it is not a source.
struct ggml_tensor * ggml_reshape(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    GGML_ASSERT(ggml_is_contiguous(a));
    GGML_ASSERT(ggml_nelements(a) == ggml_nelements(b));

    return reshape_impl(ctx, a, b->ne);
}

struct ggml_tensor * ggml_reshape_1d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0) {
    GGML_ASSERT(ggml_is_contiguous(a));
    // No size is inferred: 24 elements need ne0 = 24, and a placeholder such as -1 stops here.
    GGML_ASSERT(ggml_nelements(a) == ne0);

    const int64_t ne[GGML_MAX_DIMS] = { ne0, 1, 1, 1 };
    return reshape_impl(ctx, a, ne);
}

struct ggml_tensor * ggml_reshape_2d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1) {
    GGML_ASSERT(ggml_is_contiguous(a));
    // A 6x4 tensor can become 8x3, since both hold 24 elements; 5x5 is refused.
    GGML_ASSERT(ggml_nelements(a) == ne0*ne1);

    const int64_t ne[GGML_MAX_DIMS] = { ne0, ne1, 1, 1 };
    return reshape_impl(ctx, a, ne);
}

struct ggml_tensor * ggml_reshape_3d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1,
                                     int64_t ne2) {
    GGML_ASSERT(ggml_is_contiguous(a));
    GGML_ASSERT(ggml_nelements(a) == ne0*ne1*ne2);

    const int64_t ne[GGML_MAX_DIMS] = { ne0, ne1, ne2, 1 };
    return reshape_impl(ctx, a, ne);
}

struct ggml_tensor * ggml_reshape_4d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1,
                                     int64_t ne2, int64_t ne3) {
    GGML_ASSERT(ggml_is_contiguous(a));
    GGML_ASSERT(ggml_nelements(a) == ne0*ne1*ne2*ne3);

    const int64_t ne[GGML_MAX_DIMS] = { ne0, ne1, ne2, ne3 };
    return reshape_impl(ctx, a, ne);
}

// Keeps the contiguous strides from view_impl, so there is no stride to replace afterwards.
struct ggml_tensor * ggml_view_1d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, size_t offset) {
    return view_impl(ctx, a, 1, &ne0, offset);
}

struct ggml_tensor * ggml_view_2d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1,
                                  size_t nb1, size_t offset) {
    const int64_t ne[2] = { ne0, ne1 };
    struct ggml_tensor * result = view_impl(ctx, a, 2, ne, offset);

    // nb1 may exceed the row's size, which lets the view step over the rest of each wider row.
    // nb[0] is left as the type sets it in all the view forms, so elements within a row stay
    // adjacent.
    result->nb[1] = nb1;
    // Derived from the new nb[1], so it must follow that assignment. With nb1 = 64 and ne1 = 5
    // both outer strides become 320; they are equal because dimension 2 has size 1.
    result->nb[2] = result->nb[1]*ne1;
    result->nb[3] = result->nb[2];

    // Placed after the stride assignments because the check reads the result's final strides;
    // earlier it would judge the contiguous layout.
    GGML_ASSERT(view_within_owner(result));
    return result;
}

struct ggml_tensor * ggml_view_3d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1,
                                  int64_t ne2, size_t nb1, size_t nb2, size_t offset) {
    const int64_t ne[3] = { ne0, ne1, ne2 };
    struct ggml_tensor * result = view_impl(ctx, a, 3, ne, offset);

    result->nb[1] = nb1;
    result->nb[2] = nb2;
    // The one outer stride the caller does not supply: the size of all ne2 planes at the distance
    // nb2.
    result->nb[3] = result->nb[2]*ne2;

    GGML_ASSERT(view_within_owner(result));
    return result;
}

struct ggml_tensor * ggml_view_4d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1,
                                  int64_t ne2, int64_t ne3, size_t nb1, size_t nb2, size_t nb3, size_t offset) {
    const int64_t ne[4] = { ne0, ne1, ne2, ne3 };
    struct ggml_tensor * result = view_impl(ctx, a, 4, ne, offset);

    result->nb[1] = nb1;
    result->nb[2] = nb2;
    result->nb[3] = nb3;

    GGML_ASSERT(view_within_owner(result));
    return result;
}

// Each axis argument tells where a dimension of a goes, not where a dimension of the result comes
// from. No data moves; the result is a view with reordered sizes and strides.
struct ggml_tensor * ggml_permute(struct ggml_context * ctx, struct ggml_tensor * a, int axis0, int axis1, int axis2,
                                  int axis3) {
    // The axes index ne and nb below, so an axis out of range would write outside those arrays.
    GGML_ASSERT(axis0 >= 0 && axis0 < GGML_MAX_DIMS);
    GGML_ASSERT(axis1 >= 0 && axis1 < GGML_MAX_DIMS);
    GGML_ASSERT(axis2 >= 0 && axis2 < GGML_MAX_DIMS);
    GGML_ASSERT(axis3 >= 0 && axis3 < GGML_MAX_DIMS);

    // Four distinct values within 0 to 3 form a full permutation, so the loop below sets each
    // dimension of the result exactly once.
    GGML_ASSERT(axis0 != axis1);
    GGML_ASSERT(axis0 != axis2);
    GGML_ASSERT(axis0 != axis3);
    GGML_ASSERT(axis1 != axis2);
    GGML_ASSERT(axis1 != axis3);
    GGML_ASSERT(axis2 != axis3);

    const bool is_node = op_any_grad({a});

    struct ggml_tensor * result = op_checked(ggml_view_tensor(ctx, a));
    tensor_name_join(result, a->name, " (permuted)");

    const int axes[GGML_MAX_DIMS] = { axis0, axis1, axis2, axis3 };
    // With axes (1, 2, 0, 3), sizes (10, 5, 3, 1) become (3, 10, 5, 1). Size and stride move
    // together, which keeps every element reachable at its old address.
    for (int i = 0; i < GGML_MAX_DIMS; ++i) {
        result->ne[axes[i]] = a->ne[i];
        result->nb[axes[i]] = a->nb[i];
    }

    const int32_t params[] = { axis0, axis1, axis2, axis3 };
    set_op_params(result, params, sizeof(params));

    return op_finish(ctx, result, GGML_OP_PERMUTE, is_node, {a});
}

// Gives the same layout as ggml_permute with axes (1, 0, 2, 3), but under its own operation and
// without parameter words.
struct ggml_tensor * ggml_transpose(struct ggml_context * ctx, struct ggml_tensor * a) {
    const bool is_node = op_any_grad({a});

    struct ggml_tensor * result = op_checked(ggml_view_tensor(ctx, a));
    tensor_name_join(result, a->name, " (transposed)");

    // Reading from a, not from the result, makes the swap work without a temporary. A 10x5 float
    // tensor with strides 4 and 40 becomes 5x10 with strides 40 and 4, which is no longer
    // contiguous, so it needs ggml_cont before a reshape.
    result->ne[0] = a->ne[1];
    result->ne[1] = a->ne[0];

    result->nb[0] = a->nb[1];
    result->nb[1] = a->nb[0];

    return op_finish(ctx, result, GGML_OP_TRANSPOSE, is_node, {a});
}

} // extern "C"
