// The node dispatcher: one case per operation, handing the node to its
// kernel family. An operation whose kernel is not listed here stops the
// program instead of leaving its result unwritten.

#include "compute.h"

#include <math.h>

namespace GGML_NS {

// Runs one graph node by switching on node->op and passing the same params and node to the routine
// for that operation. The choice normally rests on the op alone, but a few cases also check a
// source tensor's type or read a flag from the node's op params before they call. Nothing is
// returned, so an unsupported op or type shows up as a failed assertion, not as an error code.
// params is asserted before the switch, so it must be non-null even for nodes that need no work;
// node is dereferenced directly and must be valid.
void ggml_compute_node(const struct ggml_compute_params * params, struct ggml_tensor * node) {
    GGML_ASSERT(params);

    switch (node->op) {
        // views and reshapes share their source's data: nothing to compute
        case GGML_OP_NONE:      break;
        case GGML_OP_RESHAPE:   break;
        case GGML_OP_VIEW:      break;
        case GGML_OP_PERMUTE:   break;
        case GGML_OP_TRANSPOSE: break;

        // DUP, CPY and CONT all come down to copying source data into a destination, so one
        // routine serves the three. It receives the whole node and can still tell them apart by
        // op.
        case GGML_OP_DUP:  ggml_dup_dispatch(params, node); break;
        case GGML_OP_CPY:  ggml_dup_dispatch(params, node); break;
        case GGML_OP_CONT: ggml_dup_dispatch(params, node); break;

        // From here on, most cases test no tensor types before the call, so a new type for one of
        // these operations needs no change in this switch.
        case GGML_OP_ADD:         ggml_compute_add(params, node); break;
        case GGML_OP_ADD1:        ggml_compute_add1(params, node); break;
        case GGML_OP_ACC:         ggml_compute_acc(params, node); break;
        case GGML_OP_SUB:         ggml_compute_sub(params, node); break;
        case GGML_OP_MUL:         ggml_compute_mul(params, node); break;
        case GGML_OP_DIV:         ggml_compute_div(params, node); break;
        case GGML_OP_SQR:         ggml_compute_sqr(params, node); break;
        case GGML_OP_SQRT:        ggml_compute_sqrt(params, node); break;
        case GGML_OP_LOG:         ggml_compute_log(params, node); break;
        case GGML_OP_SUM:         ggml_compute_sum(params, node); break;
        case GGML_OP_SUM_ROWS:    ggml_compute_sum_rows(params, node); break;
        case GGML_OP_MEAN:        ggml_compute_mean(params, node); break;
        case GGML_OP_ARGMAX:      ggml_compute_argmax(params, node); break;
        case GGML_OP_REPEAT:      ggml_compute_repeat(params, node); break;
        case GGML_OP_REPEAT_BACK: ggml_compute_repeat_back(params, node); break;
        case GGML_OP_CONCAT:      ggml_compute_concat(params, node); break;
        case GGML_OP_SILU_BACK:   ggml_compute_silu_back(params, node); break;
        case GGML_OP_SCALE:       ggml_compute_scale(params, node); break;
        case GGML_OP_SET:         ggml_compute_set(params, node); break;
        case GGML_OP_CLAMP:       ggml_compute_clamp(params, node); break;
        case GGML_OP_LEAKY_RELU:  ggml_compute_leaky_relu(params, node); break;
        // UNARY stands for a whole group of element-wise functions. The one wanted is held in
        // op_params[0], which ggml_get_unary_op reads, so a new unary function needs no new case
        // here.
        case GGML_OP_UNARY:       ggml_compute_unary(params, node); break;

        case GGML_OP_NORM:          ggml_compute_norm(params, node); break;
        case GGML_OP_RMS_NORM:      ggml_compute_rms_norm(params, node); break;
        case GGML_OP_RMS_NORM_BACK: ggml_compute_rms_norm_back(params, node); break;
        case GGML_OP_GROUP_NORM:    ggml_compute_group_norm(params, node); break;

        case GGML_OP_GET_ROWS:      ggml_compute_get_rows(params, node); break;
        case GGML_OP_GET_ROWS_BACK: ggml_compute_get_rows_back(params, node); break;
        case GGML_OP_DIAG:          ggml_compute_diag(params, node); break;

        case GGML_OP_MUL_MAT:    ggml_compute_mul_mat(params, node); break;
        case GGML_OP_MUL_MAT_ID: ggml_compute_mul_mat_id(params, node); break;
        case GGML_OP_OUT_PROD:   ggml_compute_out_prod(params, node); break;

        case GGML_OP_SOFT_MAX:      ggml_compute_soft_max(params, node); break;
        case GGML_OP_SOFT_MAX_BACK: ggml_compute_soft_max_back(params, node); break;
        case GGML_OP_DIAG_MASK_INF:
            // The type is tested before the call because this case supports F32 sources only.
            // src[0] must be set, since its type is read straight away.
            if (node->src[0]->type != GGML_TYPE_F32) {
                GGML_ASSERT(false);
            }
            // The two diagonal mask operations share one routine and differ only in the fill
            // value. Since exp(-INFINITY) is 0, entries filled here get zero weight when a soft
            // max follows.
            ggml_compute_diag_mask(params, node, -INFINITY);
            break;
        case GGML_OP_DIAG_MASK_ZERO:
            if (node->src[0]->type != GGML_TYPE_F32) {
                GGML_ASSERT(false);
            }
            ggml_compute_diag_mask(params, node, 0.0f);
            break;
        case GGML_OP_ALIBI:         ggml_compute_alibi(params, node); break;
        // The last argument picks the direction: true for the forward rotation, false for
        // ROPE_BACK, which runs through the same routine. Swapping the two would still compile.
        case GGML_OP_ROPE:          ggml_compute_rope(params, node, true); break;
        case GGML_OP_ROPE_BACK:     ggml_compute_rope(params, node, false); break;

        case GGML_OP_IM2COL:            ggml_compute_im2col(params, node); break;
        case GGML_OP_CONV_TRANSPOSE_1D:   ggml_compute_conv_transpose_1d(params, node); break;
        case GGML_OP_CONV_TRANSPOSE_2D:   ggml_compute_conv_transpose_2d(params, node); break;
        case GGML_OP_POOL_1D:             ggml_compute_pool_1d(params, node); break;
        case GGML_OP_POOL_2D:             ggml_compute_pool_2d(params, node); break;
        case GGML_OP_UPSCALE:             ggml_compute_upscale(params, node); break;
        case GGML_OP_PAD:                 ggml_compute_pad(params, node); break;
        case GGML_OP_ARANGE:              ggml_compute_arange(params, node); break;
        case GGML_OP_TIMESTEP_EMBEDDING:  ggml_compute_timestep_embedding(params, node); break;
        case GGML_OP_ARGSORT:             ggml_compute_argsort(params, node); break;
        case GGML_OP_WIN_PART:            ggml_compute_win_part(params, node); break;
        case GGML_OP_WIN_UNPART:          ggml_compute_win_unpart(params, node); break;
        case GGML_OP_GET_REL_POS:         ggml_compute_get_rel_pos(params, node); break;
        case GGML_OP_ADD_REL_POS:         ggml_compute_add_rel_pos(params, node); break;
        case GGML_OP_MAP_UNARY:           ggml_compute_map_unary(params, node); break;
        case GGML_OP_MAP_BINARY:          ggml_compute_map_binary(params, node); break;
        // The three labels fall through on purpose to one call. The number of inputs differs
        // between them, and the node passed along still carries the op that says which one
        // applies.
        case GGML_OP_MAP_CUSTOM1_F32:
        case GGML_OP_MAP_CUSTOM2_F32:
        case GGML_OP_MAP_CUSTOM3_F32:     ggml_compute_map_custom_f32(params, node); break;
        case GGML_OP_MAP_CUSTOM1:
        case GGML_OP_MAP_CUSTOM2:
        case GGML_OP_MAP_CUSTOM3:         ggml_compute_map_custom(params, node); break;
        case GGML_OP_SSM_CONV:
            if (node->src[0]->type != GGML_TYPE_F32) {
                GGML_ASSERT(false);
            }
            ggml_compute_ssm_conv(params, node);
            break;
        case GGML_OP_SSM_SCAN:
            if (node->src[0]->type != GGML_TYPE_F32) {
                GGML_ASSERT(false);
            }
            ggml_compute_ssm_scan(params, node);
            break;

        // The braces give t its own scope. Without them the later case labels would jump past its
        // initialization, which C++ rejects.
        case GGML_OP_FLASH_ATTN: {
            const int32_t t = get_op_params_i32(node, 0);
            // The flag is stored as an integer and must be exactly 0 or 1. A value such as 2 stops
            // here, where the t != 0 below would otherwise quietly turn it into true.
            GGML_ASSERT(t == 0 || t == 1);
            // The type of src[0] selects the F32 or F16 version; both get the same flag, and other
            // types assert.
            switch (node->src[0]->type) {
                case GGML_TYPE_F32: ggml_compute_flash_attn_f32(params, t != 0, node); break;
                case GGML_TYPE_F16: ggml_compute_flash_attn_f16(params, t != 0, node); break;
                default: GGML_ASSERT(false);
            }
            // The breaks inside the inner switch leave only that switch. This one leaves the outer
            // switch; without it, control would run on into the FLASH_FF case.
            break;
        }
        case GGML_OP_FLASH_FF:
            // The type test here looks at src[1], not src[0] as in the neighbouring cases, and F16
            // is the one type accepted.
            if (node->src[1]->type != GGML_TYPE_F16) {
                GGML_ASSERT(false);
            }
            ggml_compute_flash_ff_f16(params, node);
            break;
        case GGML_OP_FLASH_ATTN_BACK: {
            const int32_t t = get_op_params_i32(node, 0);
            GGML_ASSERT(t == 0 || t == 1);
            // Unlike the forward FLASH_ATTN case, which also takes F16, the backward pass accepts
            // F32 alone.
            if (node->src[0]->type != GGML_TYPE_F32) {
                GGML_ASSERT(false);
            }
            ggml_compute_flash_attn_back_f32(params, t != 0, node);
            break;
        }

        case GGML_OP_CROSS_ENTROPY_LOSS:
            // Written as a switch although it has one supported type, so another type can be added
            // as a further case above the default.
            switch (node->src[0]->type) {
                case GGML_TYPE_F32: ggml_compute_cross_entropy_loss(params, node); break;
                default: GGML_ASSERT(false);
            }
            break;
        case GGML_OP_CROSS_ENTROPY_LOSS_BACK: ggml_compute_cross_entropy_loss_back(params, node); break;

        // Reached by any op value without a case above, including a newly added enum entry. Such
        // an entry needs a case here as well as a string in both GGML_OP_NAME and GGML_OP_SYMBOL.
        default: GGML_ASSERT(false);
    }
}

} // namespace GGML_NS
