// Reverse-mode differentiation of second-generation graphs: from the last
// forward node to the first, every node with a gradient adds its share to
// its operands' gradients as new expressions built with the ordinary
// constructors; the returned graph also computes the parameters'
// gradients. With keep, the forward nodes first get fresh gradient tensors
// and every accumulation is in place.

#include "ggml-v2-graph.h"
#include "ggml-v2-ops.h"
#include "grad-view-window.h"

#include <stdio.h>

namespace ggml_v2 {

namespace {

// The reverse rules of the operations, one case each in apply. A rule computes nothing itself: it
// builds expression tensors in ctx and hangs them on the operands' grad pointers, so their values
// exist after the resulting graph is computed.
struct rules {
    context * ctx;
    bool      keep;

    // x.grad += e, x.grad -= e (only when x has a gradient)
    void add_to(tensor * x, tensor * e) const {
        // x->grad is reread on each call, so shares stack up: for t = x * x, both operands are x,
        // and two calls give g*x + g*x = 2*g*x. Without keep, the pointer moves to a new sum and
        // the older gradient tensor stays intact as its operand.
        if (x != nullptr && x->grad != nullptr) {
            x->grad = keep ? add_inplace(ctx, x->grad, e) : add(ctx, x->grad, e);
        }
    }
    void sub_from(tensor * x, tensor * e) const {
        if (x != nullptr && x->grad != nullptr) {
            x->grad = keep ? sub_inplace(ctx, x->grad, e) : sub(ctx, x->grad, e);
        }
    }
    static bool has(const tensor * x) { return x != nullptr && x->grad != nullptr; }

    // The window record {nb1, nb2, nb3, offset, ..} of ACC and SET.
    static void window(const tensor * t, size_t * nb1, size_t * nb2, size_t * nb3, size_t * offset) {
        // The record keeps byte strides and the offset as 32-bit integers, so each must fit an
        // int32_t before it is widened here.
        GGML_V2_ASSERT(nelements(t->opt[0]) == 5);
        GGML_V2_ASSERT(t->opt[0]->type == GGML_V2_TYPE_I32);
        *nb1    = (size_t) ((const int32_t *) t->opt[0]->data)[0];
        *nb2    = (size_t) ((const int32_t *) t->opt[0]->data)[1];
        *nb3    = (size_t) ((const int32_t *) t->opt[0]->data)[2];
        *offset = (size_t) ((const int32_t *) t->opt[0]->data)[3];
    }

    // Stops the run instead of letting an operand silently miss its share. The function must not
    // return, because the callers' switch cases have no break after it.
    [[noreturn]] static void no_rule(const tensor * t) {
        fprintf(stderr, "%s%s: no gradient rule for %s\n", "ggml_v2_", "build_backward", op_name(t->op));
        GGML_V2_ASSERT(false);
        __builtin_unreachable();
    }

    // Each element of a was copied to several places of t, so its gradient is the sum of g over
    // those copies. Handles one or two dimensions, and the sizes of t must be whole multiples of
    // a's.
    void repeat_back(tensor * t, tensor * a, tensor * g) const {
        GGML_V2_ASSERT(a->n_dims == 1 || a->n_dims == 2);
        const int64_t nc = t->ne[0], nr = t->ne[1];
        const int64_t nc0 = a->ne[0], nr0 = a->ne[1];
        const int64_t ncr = (int64_t) ((int32_t) nc / (int32_t) nc0);
        const int64_t nrr = (int64_t) ((int32_t) nr / (int32_t) nr0);
        // Splits each axis of g into position within a and copy number. For a of 2x3 repeated to
        // 4x6, this is {2, 2, 3, 2}.
        const int64_t ne[4] = { nc0, ncr, nr0, nrr };
        tensor * shape = checked(new_tensor(ctx, g->type, 4, ne));
        // The permute brings the two position axes together and the two copy axes together, giving
        // a matrix of positions by copies, 6x4 in that example. The cont is needed because a
        // permuted tensor is not contiguous and cannot be reshaped directly.
        tensor * f = reshape_2d(ctx, cont(ctx, permute(ctx, reshape(ctx, g, shape), 0, 2, 1, 3)), nc0 * nr0,
                                ncr * nrr);
        // Transposing puts the copies along the first axis, where sum_rows adds them up; one sum
        // per position is left, which is reshaped to a's gradient.
        add_to(a, reshape(ctx, cont(ctx, transpose(ctx, sum_rows(ctx, cont(ctx, transpose(ctx, f))))), a->grad));
    }

    // Works from the output t, since the derivative of soft max is expressed in its result. For y
    // = (0.25, 0.75) and dy = (1, 0), the share is (0.1875, -0.1875). The Jacobian takes n x n
    // elements for each row of length n, which dominates the memory used.
    void soft_max_back(tensor * t, tensor * a, tensor * g) const {
        // Turns each row into a column of its own and folds the third axis into the batch axis, so
        // that the matrix products below treat rows independently.
        const int64_t s[4] = { t->ne[0], 1, t->ne[1] * t->ne[2], t->ne[3] };
        tensor * y  = cont(ctx, reshape_4d(ctx, cont(ctx, t), s[0], s[1], s[2], s[3]));
        tensor * dy = cont(ctx, reshape_4d(ctx, cont(ctx, g), s[0], s[1], s[2], s[3]));
        tensor * yT = cont(ctx, permute(ctx, y, 1, 0, 2, 3));
        // the Jacobian diag(y) - y y^T applied to dy, row by row
        tensor * jac = sub(ctx, diag(ctx, y), mul_mat(ctx, yT, yT));
        add_to(a, reshape(ctx, mul_mat(ctx, jac, dy), a->grad));
    }

    // A view's gradient covers part of a, so it is accumulated into the matching window of a->grad
    // rather than through add_to, which takes an expression for the whole tensor. The caller has
    // checked that a has a gradient.
    void view_back(tensor * t, tensor * a, tensor * g) const {
        grad_view::window w = { 0, t->nb[1], t->nb[2], t->nb[3] };
        memcpy(&w.offset, t->view_info, sizeof(w.offset));
        // The offset and strides count bytes in a's element type. When the gradient has another
        // type, they must be restated for its element size, or the window would land on the wrong
        // elements.
        if (a->type != a->grad->type) {
            const size_t n0 = element_size(a);
            GGML_V2_ASSERT(grad_view::whole(w, n0));
            w = grad_view::restate(w, n0, element_size(a->grad));
        }
        a->grad = keep ? acc_inplace(ctx, a->grad, g, w.nb1, w.nb2, w.nb3, w.offset)
                       : acc(ctx, a->grad, g, w.nb1, w.nb2, w.nb3, w.offset);
    }

    // t is a with b added inside a window, so a receives all of g, and b the part of g under the
    // window.
    void acc_back(tensor * t, tensor * a, tensor * b, tensor * g) const {
        size_t nb1, nb2, nb3, offset;
        window(t, &nb1, &nb2, &nb3, &offset);
        add_to(a, g);
        if (has(b)) {
            tensor * v = view_4d(ctx, g, b->ne[0], b->ne[1], b->ne[2], b->ne[3], nb1, nb2, nb3, offset);
            // The view keeps g's strides and may have gaps, so it is packed by cont before it
            // takes the shape of b's gradient.
            add_to(b, reshape(ctx, cont(ctx, v), b->grad));
        }
    }

    // b replaced a's values inside the window, so those elements of a no longer influence the
    // cost. With g = (1, 2, 3, 4) and a window over the middle two, a receives (1, 0, 0, 4) and b
    // receives (2, 3).
    void set_back(tensor * t, tensor * a, tensor * b, tensor * g) const {
        size_t nb1, nb2, nb3, offset;
        window(t, &nb1, &nb2, &nb3, &offset);
        if (has(a) || has(b)) {
            GGML_V2_ASSERT(a->type == t->type);
            GGML_V2_ASSERT(t->grad->type == t->type);
        }
        if (has(b)) {
            GGML_V2_ASSERT(t->grad->type == b->grad->type);
        }
        tensor * v = view_4d(ctx, g, b->ne[0], b->ne[1], b->ne[2], b->ne[3], nb1, nb2, nb3, offset);
        // Adding -v cancels g inside the window. This must be the copying acc even with keep: v is
        // a view of g, and b's share below still reads the original values.
        if (has(a)) add_to(a, acc(ctx, g, neg(ctx, v), nb1, nb2, nb3, offset));
        if (has(b)) add_to(b, reshape(ctx, cont(ctx, v), b->grad));
    }

    // mul_mat sums over the first axis of both operands: a of 4x3 and b of 4x5 give t of 3x5. For
    // a, gT of 5x3 and bT of 5x4 give 3x4, transposed back to 4x3; for b, the transposed a of 3x4
    // and g of 3x5 give 4x5.
    void mul_mat_back(tensor * a, tensor * b, tensor * g) const {
        if (has(a)) {
            tensor * gT = cont(ctx, transpose(ctx, g));
            tensor * bT = cont(ctx, transpose(ctx, b));
            add_to(a, cont(ctx, transpose(ctx, mul_mat(ctx, gT, bT))));
        }
        if (has(b)) add_to(b, mul_mat(ctx, cont(ctx, transpose(ctx, a)), g));
    }

    // t's own gradient must be complete on entry, with the shares of all its consumers added,
    // because g is taken once and passed on from here.
    void apply(tensor * t) const {
        tensor * a = t->src0;
        tensor * b = t->src1;
        tensor * g = t->grad;
        switch (t->op) {
            // These pass nothing back: a leaf has no operands, and the sign and step functions are
            // flat wherever they have a derivative.
            case GGML_V2_OP_NONE:
            case GGML_V2_OP_SGN:
            case GGML_V2_OP_STEP:
                break;
            case GGML_V2_OP_DUP:
            case GGML_V2_OP_CPY:
                add_to(a, g);
                break;
            case GGML_V2_OP_ADD:
                add_to(a, g);
                add_to(b, g);
                break;
            case GGML_V2_OP_ADD1:
                add_to(a, g);
                // b was added to every element: its gradient is their sum
                if (has(b)) {
                    add_to(b, sum(ctx, g));
                }
                break;
            case GGML_V2_OP_ACC:
                acc_back(t, a, b, g);
                break;
            case GGML_V2_OP_SUB:
                add_to(a, g);
                sub_from(b, g);
                break;
            case GGML_V2_OP_MUL:
                if (has(a)) add_to(a, mul(ctx, b, g));
                if (has(b)) add_to(b, mul(ctx, a, g));
                break;
            case GGML_V2_OP_DIV:
                if (has(a)) add_to(a, div(ctx, g, b));
                // The derivative by b is -a/b^2, written as -t/b to reuse the quotient. For a = 6
                // and b = 2, t is 3 and the factor is -1.5.
                if (has(b)) sub_from(b, mul(ctx, g, div(ctx, t, b)));
                break;
            case GGML_V2_OP_SQR:
                if (has(a)) add_to(a, scale(ctx, mul(ctx, a, g), new_f32(ctx, 2.0f)));
                break;
            case GGML_V2_OP_SQRT:
                // The derivative 1/(2*sqrt(a)) is taken from the output as 0.5/t; a = 9 gives t =
                // 3 and a factor of 1/6.
                if (has(a)) add_to(a, mul(ctx, g, div(ctx, repeat(ctx, new_f32(ctx, 0.5f), t), t)));
                break;
            case GGML_V2_OP_LOG:
                if (has(a)) add_to(a, div(ctx, g, a));
                break;
            case GGML_V2_OP_SUM:
                // g is a single value that goes to each element of a, so add1 is used in place of
                // add_to, which adds tensors element by element.
                if (has(a)) a->grad = keep ? add1_inplace(ctx, a->grad, g) : add1(ctx, a->grad, g);
                break;
            case GGML_V2_OP_SUM_ROWS:
                if (has(a)) add_to(a, repeat(ctx, g, a->grad));
                break;
            case GGML_V2_OP_ABS:
                if (has(a)) add_to(a, mul(ctx, sgn(ctx, a), g));
                break;
            case GGML_V2_OP_NEG:
                sub_from(a, g);
                break;
            case GGML_V2_OP_RELU:
                if (has(a)) add_to(a, mul(ctx, step(ctx, a), g));
                break;
            case GGML_V2_OP_SILU:
                if (has(a)) add_to(a, silu_back(ctx, a, g));
                break;
            case GGML_V2_OP_RMS_NORM:
                if (has(a)) add_to(a, rms_norm_back(ctx, a, g));
                break;
            case GGML_V2_OP_REPEAT:
                if (has(a)) repeat_back(t, a, g);
                break;
            case GGML_V2_OP_MUL_MAT:
                mul_mat_back(a, b, g);
                break;
            case GGML_V2_OP_SCALE:
                if (has(a)) add_to(a, scale(ctx, g, b));
                // b is one factor shared by all elements, so its gradient is the sum of g*a over
                // them.
                if (has(b)) add_to(b, sum(ctx, mul(ctx, g, a)));
                break;
            case GGML_V2_OP_SET:
                set_back(t, a, b, g);
                break;
            case GGML_V2_OP_CONT:
                if (has(a)) {
                    GGML_V2_ASSERT(ggml_v2_is_contiguous(a->grad));
                    GGML_V2_ASSERT(ggml_v2_is_contiguous(t->grad));
                    add_to(a, g);
                }
                break;
            case GGML_V2_OP_RESHAPE:
                if (has(a)) add_to(a, reshape(ctx, g, a->grad));
                break;
            case GGML_V2_OP_VIEW:
                if (has(a)) view_back(t, a, g);
                break;
            case GGML_V2_OP_PERMUTE:
                if (has(a)) {
                    int r[4];
                    for (int k = 0; k < 4; ++k) {
                        // Builds the inverse permutation: axis k of a went to axis view_info[k] of
                        // t, and r sends it back. Axes (1, 2, 0, 3) give r = (2, 0, 1, 3). The
                        // mask keeps the index inside r.
                        r[t->view_info[k] & 3] = k;
                    }
                    add_to(a, permute(ctx, g, r[0], r[1], r[2], r[3]));
                }
                break;
            case GGML_V2_OP_TRANSPOSE:
                if (has(a)) add_to(a, transpose(ctx, g));
                break;
            case GGML_V2_OP_GET_ROWS:
                if (has(a)) add_to(a, get_rows_back(ctx, g, b, a->grad));
                break;
            case GGML_V2_OP_DIAG_MASK_INF:
            case GGML_V2_OP_DIAG_MASK_ZERO:
                // Masked elements are constants in both variants, so their gradient is zero
                // whether the forward value was zero or minus infinity.
                if (has(a)) add_to(a, diag_mask_zero(ctx, g, get_i32_1d(b, 0)));
                break;
            case GGML_V2_OP_SOFT_MAX:
                if (has(a)) soft_max_back(t, a, g);
                break;
            case GGML_V2_OP_ROPE:
                // A rotation's transpose is its inverse, so the gradient is rotated back with the
                // same three parameters; the next case is the mirror image.
                if (has(a)) add_to(a, rope_back(ctx, g, get_i32_1d(b, 0), get_i32_1d(b, 1), get_i32_1d(b, 2)));
                break;
            case GGML_V2_OP_ROPE_BACK:
                if (has(a)) add_to(a, rope(ctx, g, get_i32_1d(b, 0), get_i32_1d(b, 1), get_i32_1d(b, 2)));
                break;
            case GGML_V2_OP_COUNT:
                no_rule(t);
            default:
                // The unsigned comparison also sends negative values to the break. Operations
                // inside the vocabulary that have no case above end in no_rule.
                if ((unsigned) t->op > GGML_V2_OP_COUNT) {
                    break; // values past the vocabulary have no operands to reach
                }
                no_rule(t);
        }
    }
};

} // namespace

// Expects a node whose gradient is set, and must be called from the last node to the first. The
// rules object holds no state between calls; what accumulates lives in the tensors' grad pointers.
void backward_node(context * ctx, bool keep, tensor * node) {
    const rules r = { ctx, keep };
    r.apply(node);
}

} // namespace ggml_v2
