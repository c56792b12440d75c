// The forward dispatcher of the second generation: one node, one phase, to
// the kernel of its operation. An unsupported operand type stops with the
// assertion "false"; operation values past the vocabulary compute nothing.

#include "ggml-v2-graph.h"
#include "ggml-v2-kernels.h"

#include <math.h>

namespace ggml_v2 {

// Recovers a function pointer whose bytes are stored as a tensor's data. Copying the bytes avoids
// any demand on the alignment or declared type of that storage. F must be the very type that was
// stored, since nothing in the tensor records it.
template <class F> static F function_of(const tensor * t) {
    F fun;
    memcpy(&fun, t->data, sizeof(fun));
    return fun;
}

// Called for each phase of a node, with the node itself as the destination. The phase is not
// examined here: params goes on unchanged and each kernel decides what to do in it. Type checks
// made in this switch therefore run in every phase.
void compute_forward(ggml_v2_compute_params * params, tensor * node) {
    // Only the pointers are read at this point, so an operation without operands can pass through;
    // a case looks inside an operand only when its operation needs one.
    const tensor * src0 = node->src0;
    const tensor * src1 = node->src1;
    switch (node->op) {
        case GGML_V2_OP_SUB:       compute_forward_sub(params, src0, src1, node); break;
        case GGML_V2_OP_MUL:       compute_forward_mul(params, src0, src1, node); break;
        case GGML_V2_OP_DIV:       compute_forward_div(params, src0, src1, node); break;
        case GGML_V2_OP_SQR:       compute_forward_sqr(params, src0, node); break;
        case GGML_V2_OP_SQRT:      compute_forward_sqrt(params, src0, node); break;
        case GGML_V2_OP_LOG:       compute_forward_log(params, src0, node); break;
        case GGML_V2_OP_SUM:       compute_forward_sum(params, src0, node); break;
        case GGML_V2_OP_SUM_ROWS:  compute_forward_sum_rows(params, src0, node); break;
        case GGML_V2_OP_MEAN:      compute_forward_mean(params, src0, node); break;
        case GGML_V2_OP_REPEAT:    compute_forward_repeat(params, src0, node); break;
        case GGML_V2_OP_ABS:       compute_forward_abs(params, src0, node); break;
        case GGML_V2_OP_SGN:       compute_forward_sgn(params, src0, node); break;
        case GGML_V2_OP_NEG:       compute_forward_neg(params, src0, node); break;
        case GGML_V2_OP_STEP:      compute_forward_step(params, src0, node); break;
        case GGML_V2_OP_RELU:      compute_forward_relu(params, src0, node); break;
        case GGML_V2_OP_GELU:      compute_forward_gelu(params, src0, node); break;
        case GGML_V2_OP_SILU:      compute_forward_silu(params, src0, node); break;
        case GGML_V2_OP_SILU_BACK: compute_forward_silu_back(params, src0, src1, node); break;
        case GGML_V2_OP_SCALE:     compute_forward_scale(params, src0, src1, node); break;
        case GGML_V2_OP_DIAG:      compute_forward_diag(params, src0, node); break;
        case GGML_V2_OP_NORM:      compute_forward_norm(params, src0, node); break;
        case GGML_V2_OP_RMS_NORM:  compute_forward_rms_norm(params, src0, node); break;
        case GGML_V2_OP_RMS_NORM_BACK: compute_forward_rms_norm_back(params, src0, src1, node); break;
        // Both masks share one kernel and differ in the fill value alone: negative infinity, which
        // a later soft max turns into weight 0, or plain zero.
        case GGML_V2_OP_DIAG_MASK_INF:  compute_forward_diag_mask(params, src0, src1, node, -INFINITY); break;
        case GGML_V2_OP_DIAG_MASK_ZERO: compute_forward_diag_mask(params, src0, src1, node, 0.0f); break;
        case GGML_V2_OP_SOFT_MAX:  compute_forward_soft_max(params, src0, node); break;
        case GGML_V2_OP_MUL_MAT:   compute_forward_mul_mat(params, src0, src1, node); break;
        // One kernel serves all three because it needs only the source and the layout of the node:
        // it reads src0 in element order and writes in the node's own shape, strides and type.
        // src1 is not passed on.
        case GGML_V2_OP_DUP:
        case GGML_V2_OP_CPY:
        case GGML_V2_OP_CONT:      compute_forward_dup(params, src0, node); break;
        case GGML_V2_OP_ADD:       compute_forward_add(params, src0, src1, node); break;
        case GGML_V2_OP_ADD1:      compute_forward_add1(params, src0, src1, node); break;
        case GGML_V2_OP_ACC:
            // The operand type is tested here, ahead of the kernel, whereas SET below goes
            // straight to its own.
            if (src0->type != GGML_V2_TYPE_F32) {
                GGML_V2_ASSERT(false);
            }
            compute_forward_acc(params, src0, src1, node->opt[0], node);
            break;
        case GGML_V2_OP_SET:       compute_forward_set(params, src0, src1, node->opt[0], node); break;
        case GGML_V2_OP_GET_ROWS:  compute_forward_get_rows(params, src0, src1, node); break;
        case GGML_V2_OP_GET_ROWS_BACK: compute_forward_get_rows_back(params, src0, src1, node->opt[0], node); break;
        case GGML_V2_OP_ROPE:      compute_forward_rope(params, src0, src1, node); break;
        case GGML_V2_OP_ROPE_BACK: compute_forward_rope_back(params, src0, src1, node); break;
        case GGML_V2_OP_ALIBI:     compute_forward_alibi(params, src0, src1, node); break;
        // The caller's function travels in opt[0]. The operation value is the only sign of which
        // signature was stored there, so each case must name the matching pointer type.
        case GGML_V2_OP_MAP_UNARY:
            compute_forward_map_unary(params, src0, node, function_of<ggml_v2_unary_op_f32_t>(node->opt[0]));
            break;
        case GGML_V2_OP_MAP_BINARY:
            compute_forward_map_binary(params, src0, src1, node,
                                       function_of<ggml_v2_binary_op_f32_t>(node->opt[0]));
            break;
        // These nodes have no values to compute: they are leaves or describe existing data with
        // another shape or other strides, so every phase is empty.
        case GGML_V2_OP_NONE:
        case GGML_V2_OP_RESHAPE:
        case GGML_V2_OP_VIEW:
        case GGML_V2_OP_PERMUTE:
        case GGML_V2_OP_TRANSPOSE:
            break;
        case GGML_V2_OP_CONV_1D_1S: compute_forward_conv_1d_1s(params, src0, src1, node); break;
        case GGML_V2_OP_CONV_1D_2S: compute_forward_conv_1d_2s(params, src0, src1, node); break;
        case GGML_V2_OP_FLASH_ATTN: {
            // The mask switch is stored as an integer in the first element of opt[1], while opt[0]
            // is a true operand. Values other than 0 and 1 are refused before being narrowed to a
            // bool, which would otherwise accept any nonzero value.
            const int32_t t = get_i32_1d(node->opt[1], 0);
            GGML_V2_ASSERT(t == 0 || t == 1);
            const bool masked = t != 0;
            // The type of src0 selects the kernel; the types of the other operands are not looked
            // at here.
            switch (src0->type) {
                case GGML_V2_TYPE_F32:
                    compute_forward_flash_attn_f32(params, src0, src1, node->opt[0], masked, node);
                    break;
                case GGML_V2_TYPE_F16:
                    compute_forward_flash_attn_f16(params, src0, src1, node->opt[0], masked, node);
                    break;
                default: GGML_V2_ASSERT(false);
            }
            break;
        }
        case GGML_V2_OP_FLASH_FF:
            // Unlike the attention case, src1 decides here, and F16 is the one type accepted.
            // Three further operands come from opt[0] to opt[2].
            if (src1->type != GGML_V2_TYPE_F16) {
                GGML_V2_ASSERT(false);
            }
            compute_forward_flash_ff_f16(params, src0, src1, node->opt[0], node->opt[1], node->opt[2], node);
            break;
        // COUNT is the size of the vocabulary and not an operation, so a node carrying it stops
        // with an assertion, unlike larger values, which fall to the default. The unreachable mark
        // tells the compiler that control does not run on into that default.
        case GGML_V2_OP_COUNT:
            GGML_V2_ASSERT(false);
            __builtin_unreachable();
        default:
            // values past the vocabulary compute nothing
            break;
    }
}

} // namespace ggml_v2
