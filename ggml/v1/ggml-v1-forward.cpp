// The forward dispatcher of the first generation: one node, one phase, to
// the kernel of its operation. An unsupported operand type stops with the
// assertion "false"; codes and types past the enumerations are ignored.

#include "ggml-v1-graph.h"
#include "ggml-v1-kernels.h"


namespace ggml_v1 {

// The node is both the description of the work and the destination. params passes through
// unchanged, so each kernel decides for itself what to do in the current phase and which rows
// belong to its task.
void compute_forward(const ggml_v1_compute_params * params, tensor * node) {
    const tensor * src0 = node->src0;
    const tensor * src1 = node->src1;
    switch (node->op) {
        // Nothing to compute: these nodes hold their values already or only describe their
        // operand's bytes with other extents and strides.
        case GGML_V1_OP_NONE:
        case GGML_V1_OP_RESHAPE:
        case GGML_V1_OP_VIEW:
        case GGML_V1_OP_PERMUTE:
        case GGML_V1_OP_TRANSPOSE:
            return;
        // Both write src0's values into the node's own data, so CPY does not need its second
        // operand here.
        case GGML_V1_OP_DUP:
        case GGML_V1_OP_CPY:           compute_forward_dup(params, src0, node); return;
        case GGML_V1_OP_ADD:           compute_forward_add(params, src0, src1, node); return;
        case GGML_V1_OP_SUB:           compute_forward_binary(params, binary_op::sub, src0, src1, node); return;
        case GGML_V1_OP_MUL:           compute_forward_binary(params, binary_op::mul, src0, src1, node); return;
        case GGML_V1_OP_DIV:           compute_forward_binary(params, binary_op::div, src0, src1, node); return;
        case GGML_V1_OP_SQR:           compute_forward_unary(params, unary_op::sqr, src0, node); return;
        case GGML_V1_OP_SQRT:          compute_forward_unary(params, unary_op::sqrt, src0, node); return;
        case GGML_V1_OP_SUM:           compute_forward_sum(params, src0, node); return;
        case GGML_V1_OP_MEAN:          compute_forward_mean(params, src0, node); return;
        case GGML_V1_OP_REPEAT:        compute_forward_repeat(params, src0, node); return;
        case GGML_V1_OP_ABS:           compute_forward_unary(params, unary_op::abs, src0, node); return;
        case GGML_V1_OP_SGN:           compute_forward_unary(params, unary_op::sgn, src0, node); return;
        case GGML_V1_OP_NEG:           compute_forward_unary(params, unary_op::neg, src0, node); return;
        case GGML_V1_OP_STEP:          compute_forward_unary(params, unary_op::step, src0, node); return;
        case GGML_V1_OP_RELU:          compute_forward_unary(params, unary_op::relu, src0, node); return;
        case GGML_V1_OP_GELU:          compute_forward_gelu(params, src0, node); return;
        case GGML_V1_OP_NORM:          compute_forward_norm(params, src0, node); return;
        case GGML_V1_OP_SCALE:         compute_forward_scale(params, src0, src1, node); return;
        case GGML_V1_OP_GET_ROWS:      compute_forward_get_rows(params, src0, src1, node); return;
        case GGML_V1_OP_DIAG_MASK_INF: compute_forward_diag_mask_inf(params, src0, src1, node); return;
        case GGML_V1_OP_SOFT_MAX:      compute_forward_soft_max(params, src0, node); return;
        case GGML_V1_OP_ROPE:          compute_forward_rope(params, src0, src1, node); return;
        case GGML_V1_OP_MUL_MAT:       compute_forward_mul_mat(params, src0, src1, node); return;
        case GGML_V1_OP_CONV_1D_1S:    compute_forward_conv_1d_1s(params, src0, src1, node); return;
        case GGML_V1_OP_CONV_1D_2S:    compute_forward_conv_1d_2s(params, src0, src1, node); return;
        case GGML_V1_OP_FLASH_ATTN: {
            // The mask flag travels as a one-element tensor in opt[1], while opt[0] holds the
            // third operand, v. Any flag but 0 or 1 stops the program, in every phase.
            const int32_t t = get_i32_1d(node->opt[1], 0);
            GGML_V1_ASSERT(t == 0 || t == 1);
            const bool f16 = src0->type == GGML_V1_TYPE_F16;
            // The second argument says whether a kernel exists for this type. A known type without
            // one stops inside the call; a value past the enumeration yields false, and the node
            // is left uncomputed.
            if (!kernel_takes(src0->type, f16 || src0->type == GGML_V1_TYPE_F32)) {
                return;
            }
            // The type of src0, the q operand, alone picks the kernel; k is not examined here.
            if (f16) {
                compute_forward_flash_attn_f16(params, src0, src1, node->opt[0], t != 0, node);
            } else {
                compute_forward_flash_attn_f32(params, src0, src1, node->opt[0], t != 0, node);
            }
            return;
        }
        case GGML_V1_OP_FLASH_FF:
            // Here src1 decides, not src0: it is the first weight matrix, and only F16 weights
            // have a kernel. opt[0] to opt[2] follow in the kernel's order b1, c0, c1.
            if (kernel_takes(src1->type, src1->type == GGML_V1_TYPE_F16)) {
                compute_forward_flash_ff_f16(params, src0, src1, node->opt[0], node->opt[1], node->opt[2], node);
            }
            return;
        // COUNT is the size of the enumeration, not an operation, so meeting it stops the program.
        // Larger codes match no case and leave the switch without effect. With no default label, a
        // compiler can warn when a new enumerator lacks a case.
        case GGML_V1_OP_COUNT:         GGML_V1_ASSERT(false);
    }
}

} // namespace ggml_v1
