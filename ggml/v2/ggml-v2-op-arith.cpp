// Constructors of the element-wise family, the scalar and window updates
// (ADD1, SCALE, ACC, SET), the reductions, tiling, the normalisations and
// the matrix product.

#include "ggml-v2-ops.h"

namespace ggml_v2 {

// Builds graph nodes without computing anything: each constructor checks its operands, obtains a
// result tensor, and records the operation and its sources for a later compute pass. In-place
// variants obtain a view of the first operand, the others a duplicate or a newly shaped tensor.
// Most constructors funnel into a few shared helpers, which also decide whether the node gets a
// gradient tensor. Numeric parameters that are not operands travel in a small integer tensor
// filled at construction. Allocation results pass through one null check, so the code after it can
// use them directly.
tensor * checked(tensor * tensor) {
    GGML_V2_ASSERT(tensor != NULL);
    return tensor;
}

tensor * op_dup(context * ctx, const tensor * a) { return checked(dup_tensor(ctx, a)); }
tensor * op_view(context * ctx, const tensor * a) { return checked(view_tensor(ctx, a)); }

// The values are stored by position and read back by position in the kernels, so their order is a
// contract between constructor and kernel. They are written right away, which requires p->data to
// be usable as soon as the tensor is created.
tensor * op_params(context * ctx, std::initializer_list<int32_t> values) {
    tensor * p = checked(arena::new_in_pool(ctx, GGML_V2_TYPE_I32, (int64_t) values.size()));
    int i = 0;
    for (int32_t v : values) {
        ((int32_t *) p->data)[i++] = v;
    }
    return p;
}

// The result of a one- or two-operand operation: a view of a in place (no
// gradient), else a dup of a with a gradient when an operand has one.
static tensor * elementwise(context * ctx, ggml_v2_op op, tensor * a, tensor * b, bool inplace) {
    // b may be null for one-operand operations, hence the test before its gradient is read. An
    // in-place result never becomes a gradient node here, even when a has a gradient.
    const bool is_node = !inplace && (a->grad != nullptr || (b != nullptr && b->grad != nullptr));
    tensor * result    = inplace ? op_view(ctx, a) : op_dup(ctx, a);
    result->op   = op;
    // The gradient is duplicated from result and so takes its shape; it must be made after result
    // exists.
    result->grad = is_node ? op_dup(ctx, result) : nullptr;
    result->src0 = a;
    result->src1 = b;
    return result;
}

static tensor * unary(context * ctx, ggml_v2_op op, tensor * a, bool inplace) {
    return elementwise(ctx, op, a, nullptr, inplace);
}

// Both operands must have the same shape, as nothing is broadcast here; a smaller operand has to
// go through repeat first.
static tensor * binary(context * ctx, ggml_v2_op op, tensor * a, tensor * b, bool inplace) {
    GGML_V2_ASSERT(ggml_v2_are_same_shape(a, b));
    return elementwise(ctx, op, a, b, inplace);
}

tensor * dup(context * ctx, tensor * a) { return unary(ctx, GGML_V2_OP_DUP, a, false); }
tensor * dup_inplace(context * ctx, tensor * a) { return unary(ctx, GGML_V2_OP_DUP, a, true); }
tensor * add(context * ctx, tensor * a, tensor * b) { return binary(ctx, GGML_V2_OP_ADD, a, b, false); }
tensor * add_inplace(context * ctx, tensor * a, tensor * b) { return binary(ctx, GGML_V2_OP_ADD, a, b, true); }
tensor * sub(context * ctx, tensor * a, tensor * b) { return binary(ctx, GGML_V2_OP_SUB, a, b, false); }
tensor * sub_inplace(context * ctx, tensor * a, tensor * b) { return binary(ctx, GGML_V2_OP_SUB, a, b, true); }
tensor * mul(context * ctx, tensor * a, tensor * b) { return binary(ctx, GGML_V2_OP_MUL, a, b, false); }
tensor * mul_inplace(context * ctx, tensor * a, tensor * b) { return binary(ctx, GGML_V2_OP_MUL, a, b, true); }
tensor * div(context * ctx, tensor * a, tensor * b) { return binary(ctx, GGML_V2_OP_DIV, a, b, false); }
tensor * div_inplace(context * ctx, tensor * a, tensor * b) { return binary(ctx, GGML_V2_OP_DIV, a, b, true); }
tensor * sqr(context * ctx, tensor * a) { return unary(ctx, GGML_V2_OP_SQR, a, false); }
tensor * sqr_inplace(context * ctx, tensor * a) { return unary(ctx, GGML_V2_OP_SQR, a, true); }
tensor * sqrt(context * ctx, tensor * a) { return unary(ctx, GGML_V2_OP_SQRT, a, false); }
tensor * sqrt_inplace(context * ctx, tensor * a) { return unary(ctx, GGML_V2_OP_SQRT, a, true); }
tensor * log(context * ctx, tensor * a) { return unary(ctx, GGML_V2_OP_LOG, a, false); }
tensor * log_inplace(context * ctx, tensor * a) { return unary(ctx, GGML_V2_OP_LOG, a, true); }
tensor * abs(context * ctx, tensor * a) { return unary(ctx, GGML_V2_OP_ABS, a, false); }
tensor * abs_inplace(context * ctx, tensor * a) { return unary(ctx, GGML_V2_OP_ABS, a, true); }
tensor * sgn(context * ctx, tensor * a) { return unary(ctx, GGML_V2_OP_SGN, a, false); }
tensor * sgn_inplace(context * ctx, tensor * a) { return unary(ctx, GGML_V2_OP_SGN, a, true); }
tensor * neg(context * ctx, tensor * a) { return unary(ctx, GGML_V2_OP_NEG, a, false); }
tensor * neg_inplace(context * ctx, tensor * a) { return unary(ctx, GGML_V2_OP_NEG, a, true); }
tensor * step(context * ctx, tensor * a) { return unary(ctx, GGML_V2_OP_STEP, a, false); }
tensor * step_inplace(context * ctx, tensor * a) { return unary(ctx, GGML_V2_OP_STEP, a, true); }
tensor * relu(context * ctx, tensor * a) { return unary(ctx, GGML_V2_OP_RELU, a, false); }
tensor * relu_inplace(context * ctx, tensor * a) { return unary(ctx, GGML_V2_OP_RELU, a, true); }
tensor * gelu(context * ctx, tensor * a) { return unary(ctx, GGML_V2_OP_GELU, a, false); }
tensor * gelu_inplace(context * ctx, tensor * a) { return unary(ctx, GGML_V2_OP_GELU, a, true); }
tensor * silu(context * ctx, tensor * a) { return unary(ctx, GGML_V2_OP_SILU, a, false); }
tensor * silu_inplace(context * ctx, tensor * a) { return unary(ctx, GGML_V2_OP_SILU, a, true); }
// Unlike norm below, this goes through the common path and so accepts an operand with a gradient;
// rms_norm_back builds the matching backward node.
tensor * rms_norm(context * ctx, tensor * a) { return unary(ctx, GGML_V2_OP_RMS_NORM, a, false); }
tensor * rms_norm_inplace(context * ctx, tensor * a) { return unary(ctx, GGML_V2_OP_RMS_NORM, a, true); }
tensor * cont(context * ctx, tensor * a) { return unary(ctx, GGML_V2_OP_CONT, a, false); }
tensor * cont_inplace(context * ctx, tensor * a) { return unary(ctx, GGML_V2_OP_CONT, a, true); }

// b supplies one value for the whole of a, so it is exempt from the equal-shape check of binary.
// It remains a real operand in src1, and a gradient on b alone is enough to give the copying form
// a gradient.
static tensor * scalar_update(context * ctx, ggml_v2_op op, tensor * a, tensor * b, bool inplace) {
    GGML_V2_ASSERT(ggml_v2_is_scalar(b));
    GGML_V2_ASSERT(ggml_v2_is_padded_1d(a));
    return elementwise(ctx, op, a, b, inplace);
}

tensor * add1(context * ctx, tensor * a, tensor * b) { return scalar_update(ctx, GGML_V2_OP_ADD1, a, b, false); }
tensor * add1_inplace(context * ctx, tensor * a, tensor * b) {
    return scalar_update(ctx, GGML_V2_OP_ADD1, a, b, true);
}
tensor * scale(context * ctx, tensor * a, tensor * b) { return scalar_update(ctx, GGML_V2_OP_SCALE, a, b, false); }
tensor * scale_inplace(context * ctx, tensor * a, tensor * b) {
    return scalar_update(ctx, GGML_V2_OP_SCALE, a, b, true);
}

// ACC and SET: b written into (or added to) the window of a with strides
// nb1..nb3 at byte offset, the five numbers in an I32 tensor in opt[0].
static tensor * window(context * ctx, ggml_v2_op op, tensor * a, tensor * b, size_t nb1, size_t nb2, size_t nb3,
                       size_t offset, bool inplace) {
    tensor * result = elementwise(ctx, op, a, b, inplace);
    // The order is nb1, nb2, nb3, offset, in-place flag. The flag is stored because the kernel
    // sees only the finished node and must learn from it whether the result already shares the
    // data of a.
    result->opt[0]  = op_params(ctx, { (int32_t) nb1, (int32_t) nb2, (int32_t) nb3, (int32_t) offset,
                                       inplace ? 1 : 0 });
    return result;
}

// ACC is stricter than SET: besides the element count it demands a contiguous a and F32 on both
// sides.
static tensor * acc_impl(context * ctx, tensor * a, tensor * b, size_t nb1, size_t nb2, size_t nb3, size_t offset,
                         bool inplace) {
    GGML_V2_ASSERT(ggml_v2_nelements(b) <= ggml_v2_nelements(a));
    GGML_V2_ASSERT(ggml_v2_is_contiguous(a));
    GGML_V2_ASSERT(a->type == GGML_V2_TYPE_F32);
    GGML_V2_ASSERT(b->type == GGML_V2_TYPE_F32);
    return window(ctx, GGML_V2_OP_ACC, a, b, nb1, nb2, nb3, offset, inplace);
}

tensor * acc(context * ctx, tensor * a, tensor * b, size_t nb1, size_t nb2, size_t nb3, size_t offset) {
    return acc_impl(ctx, a, b, nb1, nb2, nb3, offset, false);
}

tensor * acc_inplace(context * ctx, tensor * a, tensor * b, size_t nb1, size_t nb2, size_t nb3, size_t offset) {
    return acc_impl(ctx, a, b, nb1, nb2, nb3, offset, true);
}

// No type or contiguity is demanded at this point; only the element counts are compared, and b may
// be smaller than a.
static tensor * set_impl(context * ctx, tensor * a, tensor * b, size_t nb1, size_t nb2, size_t nb3, size_t offset,
                         bool inplace) {
    GGML_V2_ASSERT(ggml_v2_nelements(a) >= ggml_v2_nelements(b));
    return window(ctx, GGML_V2_OP_SET, a, b, nb1, nb2, nb3, offset, inplace);
}

tensor * set(context * ctx, tensor * a, tensor * b, size_t nb1, size_t nb2, size_t nb3, size_t offset) {
    return set_impl(ctx, a, b, nb1, nb2, nb3, offset, false);
}

tensor * set_inplace(context * ctx, tensor * a, tensor * b, size_t nb1, size_t nb2, size_t nb3, size_t offset) {
    return set_impl(ctx, a, b, nb1, nb2, nb3, offset, true);
}

// The strides are borrowed from a, so the caller chooses only where b starts. The offset is in
// bytes: element 5 of a packed F32 row is offset 20.
tensor * set_1d(context * ctx, tensor * a, tensor * b, size_t offset) {
    return set_impl(ctx, a, b, a->nb[1], a->nb[2], a->nb[3], offset, false);
}

tensor * set_1d_inplace(context * ctx, tensor * a, tensor * b, size_t offset) {
    return set_impl(ctx, a, b, a->nb[1], a->nb[2], a->nb[3], offset, true);
}

// nb1 is the distance in bytes between the places where successive rows of b land. Passing
// a->nb[1] puts them in successive rows of a; with packed F32 data, offset 8 then starts each one
// at column 2.
tensor * set_2d(context * ctx, tensor * a, tensor * b, size_t nb1, size_t offset) {
    return set_impl(ctx, a, b, nb1, a->nb[2], a->nb[3], offset, false);
}

tensor * set_2d_inplace(context * ctx, tensor * a, tensor * b, size_t nb1, size_t offset) {
    return set_impl(ctx, a, b, nb1, a->nb[2], a->nb[3], offset, true);
}

// A new result tensor of the given form, with a gradient when is_node.
static tensor * shaped(context * ctx, ggml_v2_op op, ggml_v2_type type, int n_dims, const int64_t * ne,
                       tensor * a, tensor * b, bool is_node) {
    tensor * result = checked(new_tensor(ctx, type, n_dims, ne));
    result->op   = op;
    result->grad = is_node ? op_dup(ctx, result) : nullptr;
    result->src0 = a;
    result->src1 = b;
    return result;
}

// Reduces to a single element and keeps the type of a, whereas mean below always yields F32.
tensor * sum(context * ctx, tensor * a) {
    const int64_t ne[1] = { 1 };
    return shaped(ctx, GGML_V2_OP_SUM, a->type, 1, ne, a, nullptr, a->grad != nullptr);
}

// Only the first dimension collapses: {5, 3, 2, 1} becomes {1, 3, 2, 1}. Keeping n_dims preserves
// the rank of a.
tensor * sum_rows(context * ctx, tensor * a) {
    const int64_t ne[4] = { 1, a->ne[1], a->ne[2], a->ne[3] };
    return shaped(ctx, GGML_V2_OP_SUM_ROWS, a->type, a->n_dims, ne, a, nullptr, a->grad != nullptr);
}

tensor * mean(context * ctx, tensor * a) {
    if (a->grad != nullptr) {
        GGML_V2_ASSERT(false); // no backward pass for it
    }
    // One mean per row, with the same shape rule as sum_rows.
    const int64_t ne[4] = { 1, a->ne[1], a->ne[2], a->ne[3] };
    return shaped(ctx, GGML_V2_OP_MEAN, GGML_V2_TYPE_F32, a->n_dims, ne, a, nullptr, false);
}

tensor * repeat(context * ctx, tensor * a, tensor * b) {
    GGML_V2_ASSERT(ggml_v2_can_repeat(a, b));
    const bool is_node = a->grad != nullptr;
    // Nothing to tile, so a itself comes back and no node is made. Callers must not assume a
    // distinct tensor: changing the result would change a. With a gradient the node is still
    // built, so the operation stays recorded for the backward pass.
    if (ggml_v2_are_same_shape(a, b) && !is_node) {
        return a;
    }
    // The result takes its shape from b and its type from a. A gradient on b does not count, since
    // only a decides is_node.
    return shaped(ctx, GGML_V2_OP_REPEAT, a->type, b->n_dims, b->ne, a, b, is_node);
}

// Shapes are not compared here, unlike in binary.
tensor * silu_back(context * ctx, tensor * a, tensor * b) {
    return elementwise(ctx, GGML_V2_OP_SILU_BACK, a, b, false);
}

static tensor * norm_impl(context * ctx, tensor * a, bool inplace) {
    // Only the copying form refuses a gradient; the in-place form accepts such an operand and
    // assigns no gradient to its view.
    if (!inplace && a->grad != nullptr) {
        GGML_V2_ASSERT(false); // no backward pass for it
    }
    tensor * result = inplace ? op_view(ctx, a) : op_dup(ctx, a);
    result->op      = GGML_V2_OP_NORM;
    result->src0    = a;
    return result;
}

tensor * norm(context * ctx, tensor * a) { return norm_impl(ctx, a, false); }
tensor * norm_inplace(context * ctx, tensor * a) { return norm_impl(ctx, a, true); }

// a is the forward input and b the gradient arriving from the output, the order its kernel expects
// in src0 and src1. Only a gradient on a makes this a gradient node; the shapes are compared in
// the kernel, not here.
tensor * rms_norm_back(context * ctx, tensor * a, tensor * b) {
    tensor * result = op_dup(ctx, a);
    result->op   = GGML_V2_OP_RMS_NORM_BACK;
    result->grad = a->grad != nullptr ? op_dup(ctx, result) : nullptr;
    result->src0 = a;
    result->src1 = b;
    return result;
}

tensor * mul_mat(context * ctx, tensor * a, tensor * b) {
    GGML_V2_ASSERT(ggml_v2_can_mul_mat(a, b));
    // A transposed a is refused even when its dimensions fit; cont can first give it an ordinary
    // layout.
    GGML_V2_ASSERT(!ggml_v2_is_transposed(a));
    // The shared first dimension disappears: a of {64, 32, 1, 1} and b of {64, 10, 1, 1} give {32,
    // 10, 1, 1}, one row of results for each row of b. The result is F32 whatever the operand
    // types.
    const int64_t ne[4] = { a->ne[1], b->ne[1], a->ne[2], b->ne[3] };
    const int n_dims = a->n_dims < b->n_dims ? a->n_dims : b->n_dims;
    return shaped(ctx, GGML_V2_OP_MUL_MAT, GGML_V2_TYPE_F32, n_dims, ne, a, b,
                  a->grad != nullptr || b->grad != nullptr);
}

} // namespace ggml_v2
