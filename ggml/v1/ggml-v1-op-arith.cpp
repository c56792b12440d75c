// Constructors of the element-wise family, the reductions, tiling, the
// normalisation, the matrix product and SCALE, and the parameter mark.

#include "ggml-v1-ops.h"

namespace ggml_v1 {

// (the assertion's text names the tensor as the current library does)
ggml_v1_tensor * checked(ggml_v1_tensor * tensor) {
    // Stops on a null result, so the constructors can fill in its fields straight away.
    GGML_V1_ASSERT(tensor != NULL);
    return tensor;
}

void refuse_gradient(bool has_gradient) {
    // The printed condition is just "false", whichever constructor refused.
    if (has_gradient) {
        GGML_V1_ASSERT(false);
    }
}

static tensor * gradient_of(context * ctx, tensor * result, bool is_node) {
    // A gradient is a second tensor taken from the same context. Later constructors test their
    // operands' grad for null, so setting it here is what carries differentiation forward through
    // the graph.
    result->grad = is_node ? checked(dup_tensor(ctx, result)) : nullptr;
    return result;
}

// A view of a in place (no gradient), else a dup of a with a gradient when
// an operand has one.
static tensor * elementwise(context * ctx, ggml_v1_op op, tensor * a, tensor * b, bool inplace) {
    // An in-place result gets no gradient even when a has one, so operations built on it see none
    // from this operand.
    const bool is_node = !inplace && (a->grad != nullptr || (b != nullptr && b->grad != nullptr));
    tensor * result    = checked(inplace ? view_tensor(ctx, a) : dup_tensor(ctx, a));
    result->op   = op;
    result->src0 = a;
    result->src1 = b;
    return gradient_of(ctx, result, is_node);
}

static tensor * binary(context * ctx, ggml_v1_op op, tensor * a, tensor * b, bool inplace) {
    // There is no broadcasting: a smaller operand has to go through repeat first.
    GGML_V1_ASSERT(ggml_v1_are_same_shape(a, b));
    return elementwise(ctx, op, a, b, inplace);
}

// Each use defines two functions, the plain one and one with _inplace added to its name, which
// differ only in the last argument.
#define GGML_V1_UNARY_PAIR(name, op)                                                                  \
    tensor * name(context * ctx, tensor * a) { return elementwise(ctx, op, a, nullptr, false); }      \
    tensor * name##_inplace(context * ctx, tensor * a) { return elementwise(ctx, op, a, nullptr, true); }
#define GGML_V1_BINARY_PAIR(name, op)                                                                     \
    tensor * name(context * ctx, tensor * a, tensor * b) { return binary(ctx, op, a, b, false); }         \
    tensor * name##_inplace(context * ctx, tensor * a, tensor * b) { return binary(ctx, op, a, b, true); }

GGML_V1_UNARY_PAIR(dup, GGML_V1_OP_DUP)
GGML_V1_BINARY_PAIR(add, GGML_V1_OP_ADD)
GGML_V1_BINARY_PAIR(sub, GGML_V1_OP_SUB)
GGML_V1_BINARY_PAIR(mul, GGML_V1_OP_MUL)
GGML_V1_BINARY_PAIR(div, GGML_V1_OP_DIV)
GGML_V1_UNARY_PAIR(sqr, GGML_V1_OP_SQR)
GGML_V1_UNARY_PAIR(sqrt, GGML_V1_OP_SQRT)
GGML_V1_UNARY_PAIR(abs, GGML_V1_OP_ABS)
GGML_V1_UNARY_PAIR(sgn, GGML_V1_OP_SGN)
GGML_V1_UNARY_PAIR(neg, GGML_V1_OP_NEG)
GGML_V1_UNARY_PAIR(step, GGML_V1_OP_STEP)
GGML_V1_UNARY_PAIR(relu, GGML_V1_OP_RELU)
GGML_V1_UNARY_PAIR(gelu, GGML_V1_OP_GELU)
#undef GGML_V1_UNARY_PAIR
#undef GGML_V1_BINARY_PAIR

tensor * sum(context * ctx, tensor * a) {
    // The result has one element and keeps a's type, unlike mean, which always gives F32.
    const bool is_node = a->grad != nullptr;
    tensor * result    = checked(new_tensor_1d(ctx, a->type, 1));
    result->op   = GGML_V1_OP_SUM;
    result->src0 = a;
    return gradient_of(ctx, result, is_node);
}

tensor * mean(context * ctx, tensor * a) {
    refuse_gradient(a->grad != nullptr);
    // Only the first dimension collapses, giving one mean per row: a shape of 4, 3, 1, 1 becomes
    // 1, 3, 1, 1.
    const int32_t ne[GGML_V1_MAX_DIMS] = { 1, a->ne[1], a->ne[2], a->ne[3] };
    tensor * result = checked(new_tensor(ctx, GGML_V1_TYPE_F32, a->n_dims, ne));
    result->op   = GGML_V1_OP_MEAN;
    result->src0 = a;
    return result;
}

tensor * repeat(context * ctx, tensor * a, tensor * b) {
    GGML_V1_ASSERT(ggml_v1_can_repeat(a, b));
    const bool is_node = a->grad != nullptr;
    // With nothing to tile and no gradient, the caller gets a itself and no node is made, so
    // changing the result changes a. With a gradient, a REPEAT node is still built.
    if (ggml_v1_are_same_shape(a, b) && !is_node) {
        return a;
    }
    tensor * result = checked(new_tensor(ctx, a->type, b->n_dims, b->ne));
    result->op   = GGML_V1_OP_REPEAT;
    result->src0 = a;
    // b supplies the target shape; its own gradient plays no part in is_node.
    result->src1 = b;
    return gradient_of(ctx, result, is_node);
}

static tensor * norm_impl(context * ctx, tensor * a, bool inplace) {
    // Only the plain form refuses an operand with a gradient; the in-place form accepts it and
    // records none.
    if (!inplace) {
        refuse_gradient(a->grad != nullptr);
    }
    tensor * result = checked(inplace ? view_tensor(ctx, a) : dup_tensor(ctx, a));
    result->op   = GGML_V1_OP_NORM;
    result->src0 = a;
    return result;
}

tensor * norm(context * ctx, tensor * a) { return norm_impl(ctx, a, false); }
tensor * norm_inplace(context * ctx, tensor * a) { return norm_impl(ctx, a, true); }

tensor * mul_mat(context * ctx, tensor * a, tensor * b) {
    GGML_V1_ASSERT(ggml_v1_can_mul_mat(a, b));
    const bool is_node = a->grad != nullptr || b->grad != nullptr;
    // One output per pair of rows: a of 4 by 3 and b of 4 by 5 give 3 by 5. The kernel's check
    // expects this same order, with a's rows first.
    const int32_t ne[GGML_V1_MAX_DIMS] = { a->ne[1], b->ne[1], a->ne[2], b->ne[3] };
    tensor * result = checked(new_tensor(ctx, GGML_V1_TYPE_F32, a->n_dims < b->n_dims ? a->n_dims : b->n_dims, ne));
    result->op   = GGML_V1_OP_MUL_MAT;
    result->src0 = a;
    result->src1 = b;
    return gradient_of(ctx, result, is_node);
}

// Both forms scale a's own data: the result is always a view of a.
static tensor * scale_impl(context * ctx, tensor * a, tensor * b, bool inplace) {
    GGML_V1_ASSERT(ggml_v1_is_scalar(b));
    GGML_V1_ASSERT(ggml_v1_is_padded_1d(a));
    if (!inplace) {
        // This refusal is the only difference between the two forms.
        refuse_gradient(a->grad != nullptr || b->grad != nullptr);
    }
    // Because the result shares a's data, a node that reads a after the scaling has run sees the
    // scaled values.
    tensor * result = checked(view_tensor(ctx, a));
    result->op   = GGML_V1_OP_SCALE;
    result->src0 = a;
    result->src1 = b;
    return result;
}

tensor * scale(context * ctx, tensor * a, tensor * b) { return scale_impl(ctx, a, b, false); }
tensor * scale_inplace(context * ctx, tensor * a, tensor * b) { return scale_impl(ctx, a, b, true); }

// Call it before building operations on the tensor, since constructors look at grad only once,
// when they run.
void set_param(context * ctx, ggml_v1_tensor * tensor) {
    tensor->is_param = true;
    // A second call on the same tensor stops here, because the first one set grad.
    GGML_V1_ASSERT(tensor->grad == NULL);
    tensor->grad = checked(dup_tensor(ctx, tensor));
}

} // namespace ggml_v1
