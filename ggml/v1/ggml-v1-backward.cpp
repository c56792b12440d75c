// Reverse-mode differentiation of first-generation graphs: from the last
// forward node to the first, every node with a gradient adds its share to
// its operands' gradients as new expressions; the returned graph also
// computes the parameters' gradients. This generation has rules for the
// element-wise operations, SUM, REPEAT of a one-element operand and the
// second operand of MUL_MAT; every other operation with a gradient stops
// the build with its name and the assertion "false".

#include "ggml-v1-graph.h"
#include "ggml-v1-ops.h"

#include <stdio.h>

namespace ggml_v1 {

namespace {

struct rules {
    context * ctx;
    bool      keep;

    static bool has(const tensor * x) { return x != nullptr && x->grad != nullptr; }

    void add_to(tensor * x, tensor * e) const {
        if (has(x)) {
            x->grad = keep ? add_inplace(ctx, x->grad, e) : add(ctx, x->grad, e);
        }
    }
    void sub_from(tensor * x, tensor * e) const {
        if (has(x)) {
            x->grad = keep ? sub_inplace(ctx, x->grad, e) : sub(ctx, x->grad, e);
        }
    }

    [[noreturn]] static void no_rule(const tensor * t) {
        fprintf(stderr, "%s%s: no gradient rule for %s\n", "ggml_v1_", "build_backward", op_name(t->op));
        GGML_V1_ASSERT(false);
        __builtin_unreachable();
    }

    void apply(tensor * t) const {
        tensor * a = t->src0;
        tensor * b = t->src1;
        tensor * g = t->grad;
        switch (t->op) {
            case GGML_V1_OP_NONE:
            case GGML_V1_OP_SGN:
            case GGML_V1_OP_STEP:
                return;
            case GGML_V1_OP_DUP:
                add_to(a, g);
                return;
            case GGML_V1_OP_ADD:
                add_to(a, g);
                add_to(b, g);
                return;
            case GGML_V1_OP_SUB:
                add_to(a, g);
                sub_from(b, g);
                return;
            case GGML_V1_OP_MUL:
                if (has(a)) add_to(a, mul(ctx, b, g));
                if (has(b)) add_to(b, mul(ctx, a, g));
                return;
            case GGML_V1_OP_DIV:
                if (has(a)) add_to(a, div(ctx, g, b));
                if (has(b)) sub_from(b, mul(ctx, g, div(ctx, t, b)));
                return;
            case GGML_V1_OP_SQR:
                if (has(a)) add_to(a, mul(ctx, mul(ctx, a, g), repeat(ctx, new_f32(ctx, 2.0f), a)));
                return;
            case GGML_V1_OP_SQRT:
                if (has(a)) add_to(a, mul(ctx, g, div(ctx, repeat(ctx, new_f32(ctx, 0.5f), t), t)));
                return;
            case GGML_V1_OP_SUM:
                if (has(a)) add_to(a, repeat(ctx, g, a->grad));
                return;
            case GGML_V1_OP_REPEAT:
                // passes the shape check only for a one-element operand
                if (has(a)) add_to(a, sum(ctx, g));
                return;
            case GGML_V1_OP_ABS:
                if (has(a)) add_to(a, mul(ctx, sgn(ctx, a), g));
                return;
            case GGML_V1_OP_NEG:
                sub_from(a, g);
                return;
            case GGML_V1_OP_RELU:
                if (has(a)) add_to(a, mul(ctx, step(ctx, a), g));
                return;
            case GGML_V1_OP_MUL_MAT:
                if (has(a)) {
                    no_rule(t); // no gradient for the first operand here
                }
                if (has(b)) add_to(b, mul_mat(ctx, transpose(ctx, a), g));
                return;
            case GGML_V1_OP_MEAN:
            case GGML_V1_OP_GELU:
            case GGML_V1_OP_NORM:
            case GGML_V1_OP_SCALE:
            case GGML_V1_OP_CPY:
            case GGML_V1_OP_RESHAPE:
            case GGML_V1_OP_VIEW:
            case GGML_V1_OP_PERMUTE:
            case GGML_V1_OP_TRANSPOSE:
            case GGML_V1_OP_GET_ROWS:
            case GGML_V1_OP_DIAG_MASK_INF:
            case GGML_V1_OP_SOFT_MAX:
            case GGML_V1_OP_ROPE:
            case GGML_V1_OP_CONV_1D_1S:
            case GGML_V1_OP_CONV_1D_2S:
            case GGML_V1_OP_FLASH_ATTN:
            case GGML_V1_OP_FLASH_FF:
            case GGML_V1_OP_COUNT:
                no_rule(t);
        }
        // operation values past the vocabulary are skipped
    }
};

} // namespace

void backward_node(context * ctx, bool keep, tensor * node) {
    const rules r = { ctx, keep };
    r.apply(node);
}

} // namespace ggml_v1
