// Constructors of the element-wise arithmetic, reduction, repetition and
// row-normalisation nodes.

#include "ggml-ops.h"

namespace GGML_NS {

// Nodes of one operand with a result like a and no parameter words; the
// in-place form never carries a gradient.
static struct ggml_tensor * unary_like_impl(struct ggml_context * ctx, struct ggml_tensor * a, enum ggml_op op,
                                            bool inplace) {
    // With inplace set the operands are not even looked at: a may own a gradient and the new node
    // still gets none. Out of place, a gradient on a is enough to make the result a node of the
    // backward graph.
    const bool is_node = !inplace && op_any_grad({a});
    struct ggml_tensor * result = op_new_result(ctx, a, inplace);
    return op_finish(ctx, result, op, is_node, {a});
}

// ADD and MUL: b repeats onto a; with a gradient both must have one shape,
// since the backward rule does not reduce a broadcast.
static struct ggml_tensor * broadcast_impl(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                           enum ggml_op op, bool inplace) {
    // The arguments are not interchangeable, although addition and multiplication are: every
    // dimension of a must be a multiple of b's. With a = [4, 3] and b = [4, 1] the check passes;
    // swapped, 1 is no multiple of 3 and the call aborts. The larger operand therefore has to come
    // first.
    GGML_ASSERT(ggml_can_repeat(b, a));

    bool is_node = false;
    // The stricter shape check sits inside this branch, so broadcasting stays allowed when no
    // operand has a gradient, and in the in-place form, whose result never becomes a gradient
    // node.
    if (!inplace && op_any_grad({a, b})) {
        GGML_ASSERT(ggml_are_same_shape(a, b));
        is_node = true;
    }

    struct ggml_tensor * result = op_new_result(ctx, a, inplace);
    // The list order fixes the source slots: a is source 0 and b source 1. Code that reads the
    // node back depends on these positions.
    return op_finish(ctx, result, op, is_node, {a, b});
}

// Adds one scalar tensor to the whole of a. The amount is a graph operand here, not a parameter
// word as in scale_impl, so it can be computed by other nodes and can carry a gradient of its own.
static struct ggml_tensor * add1_impl(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                      bool inplace) {
    GGML_ASSERT(ggml_is_scalar(b));
    // Padding is tolerated between rows only: elements within a row, and the higher dimensions,
    // must be packed. A transposed or otherwise permuted view normally fails here.
    GGML_ASSERT(ggml_is_padded_1d(a));

    // Unlike most helpers here this one does not consult inplace, so ggml_add1_inplace also yields
    // a gradient node when a or b has a gradient.
    const bool is_node = op_any_grad({a, b});

    struct ggml_tensor * result = op_new_result(ctx, a, inplace);
    return op_finish(ctx, result, GGML_OP_ADD1, is_node, {a, b});
}

// Shared by ggml_acc and ggml_acc_inplace. Strides and offset travel in
// signed 32-bit words; larger values are refused rather than truncated.
static struct ggml_tensor * acc_impl(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                     size_t nb1, size_t nb2, size_t nb3, size_t offset, bool inplace) {
    // Only element counts are compared, so b need not have a's shape: a = [4, 3] with 12 elements
    // accepts a b of 5. Where b lands in a is described by the strides and the offset.
    GGML_ASSERT(ggml_nelements(b) <= ggml_nelements(a));
    GGML_ASSERT(ggml_is_contiguous(a));
    GGML_ASSERT(a->type == GGML_TYPE_F32);
    GGML_ASSERT(b->type == GGML_TYPE_F32);
    // INT32_MAX itself still passes. The limit is reachable with ordinary sizes: for packed F32
    // data of [1024, 1024, 512], nb1 is 4096, nb2 is 4194304 and nb3 is 2147483648, one more than
    // the limit, so that nb3 is refused.
    GGML_ASSERT(nb1 <= INT32_MAX);
    GGML_ASSERT(nb2 <= INT32_MAX);
    GGML_ASSERT(nb3 <= INT32_MAX);
    GGML_ASSERT(offset <= INT32_MAX);

    const bool is_node = !inplace && op_any_grad({a, b});

    struct ggml_tensor * result = op_new_result(ctx, a, inplace);

    // The layout is positional: words 0 to 2 are the strides, word 3 the offset and word 4 the
    // in-place flag. Whoever reads these parameters must use the same indices, so a new word
    // belongs at the end.
    const int32_t params[] = { (int32_t) nb1, (int32_t) nb2, (int32_t) nb3, (int32_t) offset, inplace ? 1 : 0 };
    set_op_params(result, params, sizeof(params));

    return op_finish(ctx, result, GGML_OP_ACC, is_node, {a, b});
}

static struct ggml_tensor * sub_impl(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                     bool inplace) {
    // Subtraction does not broadcast: b must match a in every dimension, where ADD, MUL and DIV
    // also accept a b that repeats onto a.
    GGML_ASSERT(ggml_are_same_shape(a, b));

    const bool is_node = !inplace && op_any_grad({a, b});

    struct ggml_tensor * result = op_new_result(ctx, a, inplace);
    return op_finish(ctx, result, GGML_OP_SUB, is_node, {a, b});
}

static struct ggml_tensor * div_impl(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                     bool inplace) {
    // b is the divisor and may be smaller than a, for instance [4, 1] against [4, 3]; the result
    // keeps a's shape.
    GGML_ASSERT(ggml_can_repeat(b, a));

    const bool is_node = !inplace && op_any_grad({a, b});

    struct ggml_tensor * result = op_new_result(ctx, a, inplace);
    return op_finish(ctx, result, GGML_OP_DIV, is_node, {a, b});
}

// The in-place form keeps the gradient.
static struct ggml_tensor * scale_impl(struct ggml_context * ctx, struct ggml_tensor * a, float s, bool inplace) {
    // Same layout rule as in add1_impl: gaps may occur between rows, nowhere else.
    GGML_ASSERT(ggml_is_padded_1d(a));

    const bool is_node = op_any_grad({a});

    struct ggml_tensor * result = op_new_result(ctx, a, inplace);
    // The factor is stored as a float in word 0 of the node and is not a source. It is therefore
    // fixed when the node is built, and no gradient can flow to it.
    set_op_params_f32(result, 0, s);

    return op_finish(ctx, result, GGML_OP_SCALE, is_node, {a});
}

static struct ggml_tensor * norm_impl(struct ggml_context * ctx, struct ggml_tensor * a, float eps, bool inplace) {
    // A gradient on a aborts while the graph is being built, not later in the backward pass. The
    // in-place form skips the test and simply yields a node without a gradient.
    if (!inplace && a->grad != NULL) {
        GGML_ASSERT(false); // NORM has no backward rule
    }

    struct ggml_tensor * result = op_new_result(ctx, a, inplace);
    set_op_params_f32(result, 0, eps);

    return op_finish(ctx, result, GGML_OP_NORM, false, {a});
}

// In contrast to norm_impl, a gradient on a is accepted and makes the result a node;
// ggml_rms_norm_back builds the matching backward operation.
static struct ggml_tensor * rms_norm_impl(struct ggml_context * ctx, struct ggml_tensor * a, float eps,
                                          bool inplace) {
    const bool is_node = !inplace && op_any_grad({a});

    struct ggml_tensor * result = op_new_result(ctx, a, inplace);
    // eps occupies word 0, the same place as in NORM and RMS_NORM_BACK.
    set_op_params_f32(result, 0, eps);

    return op_finish(ctx, result, GGML_OP_RMS_NORM, is_node, {a});
}

static struct ggml_tensor * group_norm_impl(struct ggml_context * ctx, struct ggml_tensor * a, int n_groups,
                                            bool inplace) {
    // Same policy as in norm_impl: out of place a gradient is refused, in place it is dropped. The
    // group count is checked in both forms.
    if (!inplace && a->grad != NULL) {
        GGML_ASSERT(false); // GROUP_NORM has no backward rule
    }
    // the kernel divides the channels by the group count
    GGML_ASSERT(n_groups >= 1);

    struct ggml_tensor * result = op_new_result(ctx, a, inplace);
    // Stored as an integer, while the other normalisations keep a float in word 0; it has to be
    // read back as an integer too.
    set_op_params_i32(result, 0, n_groups);

    return op_finish(ctx, result, GGML_OP_GROUP_NORM, false, {a});
}

} // namespace GGML_NS

using namespace GGML_NS;

extern "C" {

struct ggml_tensor * ggml_dup(struct ggml_context * ctx, struct ggml_tensor * a) {
    return unary_like_impl(ctx, a, GGML_OP_DUP, false);
}

struct ggml_tensor * ggml_dup_inplace(struct ggml_context * ctx, struct ggml_tensor * a) {
    return unary_like_impl(ctx, a, GGML_OP_DUP, true);
}

// The result takes the shape of a, so b is the operand that may be smaller.
struct ggml_tensor * ggml_add(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    return broadcast_impl(ctx, a, b, GGML_OP_ADD, false);
}

struct ggml_tensor * ggml_add_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    return broadcast_impl(ctx, a, b, GGML_OP_ADD, true);
}

struct ggml_tensor * ggml_add_cast(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                   enum ggml_type type) {
    // Stricter than ggml_add: rows must have equal length and only whole rows may repeat. For a =
    // [4, 3], b = [4, 1] is accepted, but b = [1, 3], which ggml_add would take, is refused.
    GGML_ASSERT(ggml_can_repeat_rows(b, a));
    // An F32 a is refused: the cast form exists for quantized and F16 first operands only.
    GGML_ASSERT(ggml_is_quantized(a->type) || a->type == GGML_TYPE_F16);

    bool is_node = false;
    if (op_any_grad({a, b})) {
        GGML_ASSERT(ggml_are_same_shape(a, b));
        is_node = true;
    }

    struct ggml_tensor * result = op_checked(ggml_new_tensor(ctx, type, GGML_MAX_DIMS, a->ne));
    // false is passed even when a gradient is wanted, because the gradient tensor is attached by
    // hand in the next statement.
    op_finish(ctx, result, GGML_OP_ADD, false, {a, b});
    // the gradient is accumulated in F32 whatever the result type
    result->grad = is_node ? op_checked(ggml_new_tensor(ctx, GGML_TYPE_F32, GGML_MAX_DIMS, a->ne)) : NULL;
    return result;
}

struct ggml_tensor * ggml_add1(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    return add1_impl(ctx, a, b, false);
}

struct ggml_tensor * ggml_add1_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    return add1_impl(ctx, a, b, true);
}

// nb1, nb2, nb3 and offset are byte values that describe b's place inside a; acc_impl checks their
// range before narrowing them.
struct ggml_tensor * ggml_acc(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, size_t nb1,
                              size_t nb2, size_t nb3, size_t offset) {
    return acc_impl(ctx, a, b, nb1, nb2, nb3, offset, false);
}

struct ggml_tensor * ggml_acc_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                      size_t nb1, size_t nb2, size_t nb3, size_t offset) {
    return acc_impl(ctx, a, b, nb1, nb2, nb3, offset, true);
}

struct ggml_tensor * ggml_sub(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    return sub_impl(ctx, a, b, false);
}

struct ggml_tensor * ggml_sub_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    return sub_impl(ctx, a, b, true);
}

struct ggml_tensor * ggml_mul(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    return broadcast_impl(ctx, a, b, GGML_OP_MUL, false);
}

struct ggml_tensor * ggml_mul_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    return broadcast_impl(ctx, a, b, GGML_OP_MUL, true);
}

struct ggml_tensor * ggml_div(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    return div_impl(ctx, a, b, false);
}

struct ggml_tensor * ggml_div_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    return div_impl(ctx, a, b, true);
}

struct ggml_tensor * ggml_sqr(struct ggml_context * ctx, struct ggml_tensor * a) {
    return unary_like_impl(ctx, a, GGML_OP_SQR, false);
}

struct ggml_tensor * ggml_sqr_inplace(struct ggml_context * ctx, struct ggml_tensor * a) {
    return unary_like_impl(ctx, a, GGML_OP_SQR, true);
}

struct ggml_tensor * ggml_sqrt(struct ggml_context * ctx, struct ggml_tensor * a) {
    return unary_like_impl(ctx, a, GGML_OP_SQRT, false);
}

struct ggml_tensor * ggml_sqrt_inplace(struct ggml_context * ctx, struct ggml_tensor * a) {
    return unary_like_impl(ctx, a, GGML_OP_SQRT, true);
}

struct ggml_tensor * ggml_log(struct ggml_context * ctx, struct ggml_tensor * a) {
    return unary_like_impl(ctx, a, GGML_OP_LOG, false);
}

struct ggml_tensor * ggml_log_inplace(struct ggml_context * ctx, struct ggml_tensor * a) {
    return unary_like_impl(ctx, a, GGML_OP_LOG, true);
}

// Collapses all dimensions into a single element that keeps a's type.
struct ggml_tensor * ggml_sum(struct ggml_context * ctx, struct ggml_tensor * a) {
    const bool is_node = op_any_grad({a});
    struct ggml_tensor * result = op_checked(ggml_new_tensor_1d(ctx, a->type, 1));
    return op_finish(ctx, result, GGML_OP_SUM, is_node, {a});
}

struct ggml_tensor * ggml_sum_rows(struct ggml_context * ctx, struct ggml_tensor * a) {
    const bool is_node = op_any_grad({a});
    // Only dimension 0 is reduced: a = [4, 3, 2, 1] gives [1, 3, 2, 1], one sum per row.
    const int64_t ne[GGML_MAX_DIMS] = { 1, a->ne[1], a->ne[2], a->ne[3] };
    struct ggml_tensor * result = op_checked(ggml_new_tensor(ctx, a->type, GGML_MAX_DIMS, ne));
    return op_finish(ctx, result, GGML_OP_SUM_ROWS, is_node, {a});
}

struct ggml_tensor * ggml_mean(struct ggml_context * ctx, struct ggml_tensor * a) {
    if (a->grad != NULL) {
        GGML_ASSERT(false); // MEAN has no backward rule
    }
    const int64_t ne[GGML_MAX_DIMS] = { 1, a->ne[1], a->ne[2], a->ne[3] };
    // The result is F32 whatever a's type is, while ggml_sum and ggml_sum_rows keep the type of a.
    struct ggml_tensor * result = op_checked(ggml_new_tensor(ctx, GGML_TYPE_F32, GGML_MAX_DIMS, ne));
    return op_finish(ctx, result, GGML_OP_MEAN, false, {a});
}

struct ggml_tensor * ggml_argmax(struct ggml_context * ctx, struct ggml_tensor * a) {
    // The result is one-dimensional with one I32 index per row, which leaves no room for higher
    // dimensions: a = [4, 3] gives 3 indices.
    GGML_ASSERT(ggml_is_matrix(a));
    if (a->grad != NULL) {
        GGML_ASSERT(false); // ARGMAX has no backward rule
    }
    struct ggml_tensor * result = op_checked(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, a->ne[1]));
    return op_finish(ctx, result, GGML_OP_ARGMAX, false, {a});
}

// b is only a size template.
struct ggml_tensor * ggml_repeat(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    // The roles are reversed compared with ggml_add: here a is the small operand, and each
    // dimension of b must be a multiple of a's.
    GGML_ASSERT(ggml_can_repeat(a, b));
    const bool is_node = op_any_grad({a});
    struct ggml_tensor * result = op_checked(ggml_new_tensor(ctx, a->type, GGML_MAX_DIMS, b->ne));
    // b is not recorded as a source, so the graph does not depend on it and a gradient on b has no
    // effect.
    return op_finish(ctx, result, GGML_OP_REPEAT, is_node, {a});
}

// Inverse of ggml_repeat: a is the large tensor and is summed down to b's shape. With a = [4, 6]
// and b = [4, 2], 6 is a multiple of 2, and each result element collects 3 elements of a.
struct ggml_tensor * ggml_repeat_back(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    GGML_ASSERT(ggml_can_repeat(b, a));
    const bool is_node = op_any_grad({a});
    // In this case the caller gets a itself and no new node, so writing to or renaming the
    // returned tensor affects a. With a gradient the node is built even for equal shapes.
    if (!is_node && ggml_are_same_shape(a, b)) {
        return a; // nothing to sum
    }
    struct ggml_tensor * result = op_checked(ggml_new_tensor(ctx, a->type, GGML_MAX_DIMS, b->ne));
    return op_finish(ctx, result, GGML_OP_REPEAT_BACK, is_node, {a});
}

struct ggml_tensor * ggml_concat(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    // Dimension 2 is left out of the check because it is the one being joined: [4, 3, 2, 1] and
    // [4, 3, 5, 1] give [4, 3, 7, 1].
    GGML_ASSERT(a->ne[0] == b->ne[0] && a->ne[1] == b->ne[1] && a->ne[3] == b->ne[3]);
    const bool is_node = op_any_grad({a, b});
    const int64_t ne[GGML_MAX_DIMS] = { a->ne[0], a->ne[1], a->ne[2] + b->ne[2], a->ne[3] };
    struct ggml_tensor * result = op_checked(ggml_new_tensor(ctx, a->type, GGML_MAX_DIMS, ne));
    return op_finish(ctx, result, GGML_OP_CONCAT, is_node, {a, b});
}

struct ggml_tensor * ggml_silu_back(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    // A gradient on either operand counts, unlike in ggml_rms_norm_back, where only a is asked.
    const bool is_node = op_any_grad({a, b});
    struct ggml_tensor * result = op_new_result(ctx, a, false);
    return op_finish(ctx, result, GGML_OP_SILU_BACK, is_node, {a, b});
}

struct ggml_tensor * ggml_scale(struct ggml_context * ctx, struct ggml_tensor * a, float s) {
    return scale_impl(ctx, a, s, false);
}

struct ggml_tensor * ggml_scale_inplace(struct ggml_context * ctx, struct ggml_tensor * a, float s) {
    return scale_impl(ctx, a, s, true);
}

// Both forms share this entry point through the inplace argument. The in-place one carries no
// gradient, and the slope travels in word 0 as a float.
struct ggml_tensor * ggml_leaky_relu(struct ggml_context * ctx, struct ggml_tensor * a, float negative_slope,
                                     bool inplace) {
    const bool is_node = !inplace && op_any_grad({a});
    struct ggml_tensor * result = op_new_result(ctx, a, inplace);
    set_op_params_f32(result, 0, negative_slope);
    return op_finish(ctx, result, GGML_OP_LEAKY_RELU, is_node, {a});
}

struct ggml_tensor * ggml_norm(struct ggml_context * ctx, struct ggml_tensor * a, float eps) {
    return norm_impl(ctx, a, eps, false);
}

struct ggml_tensor * ggml_norm_inplace(struct ggml_context * ctx, struct ggml_tensor * a, float eps) {
    return norm_impl(ctx, a, eps, true);
}

struct ggml_tensor * ggml_rms_norm(struct ggml_context * ctx, struct ggml_tensor * a, float eps) {
    return rms_norm_impl(ctx, a, eps, false);
}

struct ggml_tensor * ggml_rms_norm_inplace(struct ggml_context * ctx, struct ggml_tensor * a, float eps) {
    return rms_norm_impl(ctx, a, eps, true);
}

// Only a's gradient matters: b is the incoming gradient.
struct ggml_tensor * ggml_rms_norm_back(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                        float eps) {
    // b is left out of this test but is still passed as source 1 below, since the operation needs
    // its values.
    const bool is_node = op_any_grad({a});
    struct ggml_tensor * result = op_new_result(ctx, a, false);
    set_op_params_f32(result, 0, eps);
    return op_finish(ctx, result, GGML_OP_RMS_NORM_BACK, is_node, {a, b});
}

// n_groups must be at least 1, and a must have no gradient; otherwise group_norm_impl aborts.
struct ggml_tensor * ggml_group_norm(struct ggml_context * ctx, struct ggml_tensor * a, int n_groups) {
    return group_norm_impl(ctx, a, n_groups, false);
}

struct ggml_tensor * ggml_group_norm_inplace(struct ggml_context * ctx, struct ggml_tensor * a, int n_groups) {
    return group_norm_impl(ctx, a, n_groups, true);
}

} // extern "C"
