// Automatic differentiation: the gradient rule of every differentiable
// operation, the backward graph, and the checkpointed backward graph that
// recomputes forward intermediates instead of keeping them.
//
// Differentiation is symbolic: each rule builds ordinary nodes with the
// operation constructors; nothing is computed here.

#include "ggml-graph.h"
#include "ggml-ops.h"
#include "grad-view-window.h"

#include <stdlib.h>

namespace GGML_NS {

// The zero set holds the gradient tensors that have not received any
// contribution yet and so still stand for zero: the first contribution
// replaces such a gradient instead of being added to it.

static struct ggml_tensor * ggml_add_or_set(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                            struct ggml_hash_set zero_table) {
    if (ggml_hash_contains(zero_table, a)) {
        return b;
    }
    return ggml_add(ctx, a, b);
}

static struct ggml_tensor * ggml_sub_or_set(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                            struct ggml_hash_set zero_table) {
    if (ggml_hash_contains(zero_table, a)) {
        return ggml_neg(ctx, b);
    }
    return ggml_sub(ctx, a, b);
}

// b has one element, added to every element of a.
static struct ggml_tensor * ggml_add1_or_set(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                             struct ggml_hash_set zero_table) {
    if (ggml_hash_contains(zero_table, a)) {
        return ggml_repeat(ctx, b, a);
    }
    return ggml_add1(ctx, a, b);
}

// Adds b into the window (nb1, nb2, nb3, offset) of a; over a zero gradient
// the window is added into zeros of a's shape.
static struct ggml_tensor * ggml_acc_or_set(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                            size_t nb1, size_t nb2, size_t nb3, size_t offset,
                                            struct ggml_hash_set zero_table) {
    if (ggml_hash_contains(zero_table, a)) {
        struct ggml_tensor * a_zero = ggml_scale(ctx, a, 0.0f);
        return ggml_acc(ctx, a_zero, b, nb1, nb2, nb3, offset);
    }
    return ggml_acc(ctx, a, b, nb1, nb2, nb3, offset);
}

// Stride and offset words are signed 32-bit values widened with their sign.
// The gradient of a broadcast product's first operand a from the per-plane
// products s (a's rows and columns, the product's planes): MUL_MAT gives
// product plane i the plane i / r of a, each of a's planes repeated r times
// in a row, so r neighbouring planes of s sum into one of a's. REPEAT_BACK
// sums planes i mod a's count instead, which is the same only when a has a
// single plane in that dimension; otherwise each dimension's runs are
// summed as rows of a reshaped s.
static struct ggml_tensor * sum_broadcast_planes(struct ggml_context * ctx, struct ggml_tensor * s,
                                                 struct ggml_tensor * a) {
    const int64_t r2 = s->ne[2] / a->ne[2];
    const int64_t r3 = s->ne[3] / a->ne[3];
    if ((r2 == 1 || a->ne[2] == 1) && (r3 == 1 || a->ne[3] == 1)) {
        return ggml_repeat_back(ctx, s, a);
    }
    const int64_t plane = s->ne[0] * s->ne[1];
    if (r2 > 1) {
        struct ggml_tensor * runs = ggml_reshape_4d(ctx, s, plane, r2, a->ne[2], s->ne[3]);
        struct ggml_tensor * sums = ggml_new_tensor_4d(ctx, s->type, plane, 1, a->ne[2], s->ne[3]);
        s = ggml_reshape_4d(ctx, ggml_repeat_back(ctx, runs, sums), s->ne[0], s->ne[1], a->ne[2], s->ne[3]);
    }
    if (r3 > 1) {
        struct ggml_tensor * runs = ggml_reshape_4d(ctx, s, plane * s->ne[2], r3, a->ne[3], 1);
        struct ggml_tensor * sums = ggml_new_tensor_4d(ctx, s->type, plane * s->ne[2], 1, a->ne[3], 1);
        s = ggml_reshape_4d(ctx, ggml_repeat_back(ctx, runs, sums), s->ne[0], s->ne[1], s->ne[2], a->ne[3]);
    }
    return s;
}

static size_t backward_word(const struct ggml_tensor * tensor, uint32_t i) {
    return (size_t) (int64_t) get_op_params_i32(tensor, i);
}

// Adds the contributions of tensor's gradient to the gradients of its
// sources, source 0 first.
static void ggml_compute_backward(struct ggml_context * ctx, struct ggml_tensor * tensor,
                                  struct ggml_hash_set zero_table) {
    struct ggml_tensor * src0 = tensor->src[0];
    struct ggml_tensor * src1 = tensor->src[1];
    struct ggml_tensor * src2 = tensor->src[2];

    switch (tensor->op) {
        case GGML_OP_NONE:
            break;
        case GGML_OP_DUP:
        case GGML_OP_CPY:
        case GGML_OP_ADD:
            if (src0->grad) {
                src0->grad = ggml_add_or_set(ctx, src0->grad, tensor->grad, zero_table);
            }
            if (tensor->op == GGML_OP_ADD && src1->grad) {
                src1->grad = ggml_add_or_set(ctx, src1->grad, tensor->grad, zero_table);
            }
            break;
        case GGML_OP_ADD1:
            if (src0->grad) {
                src0->grad = ggml_add_or_set(ctx, src0->grad, tensor->grad, zero_table);
            }
            if (src1->grad) {
                // b was added to every element: its gradient is the sum
                src1->grad = ggml_add_or_set(ctx, src1->grad, ggml_sum(ctx, tensor->grad), zero_table);
            }
            break;
        case GGML_OP_ACC:
            if (src0->grad) {
                src0->grad = ggml_add_or_set(ctx, src0->grad, tensor->grad, zero_table);
            }
            if (src1->grad) {
                const size_t nb1    = backward_word(tensor, 0);
                const size_t nb2    = backward_word(tensor, 1);
                const size_t nb3    = backward_word(tensor, 2);
                const size_t offset = backward_word(tensor, 3);

                struct ggml_tensor * tensor_grad_view = ggml_view_4d(ctx, tensor->grad, src1->grad->ne[0],
                                                                     src1->grad->ne[1], src1->grad->ne[2],
                                                                     src1->grad->ne[3], nb1, nb2, nb3, offset);
                src1->grad = ggml_add_or_set(ctx, src1->grad,
                                             ggml_reshape(ctx, ggml_cont(ctx, tensor_grad_view), src1->grad),
                                             zero_table);
            }
            break;
        case GGML_OP_SUB:
            if (src0->grad) {
                src0->grad = ggml_add_or_set(ctx, src0->grad, tensor->grad, zero_table);
            }
            if (src1->grad) {
                src1->grad = ggml_sub_or_set(ctx, src1->grad, tensor->grad, zero_table);
            }
            break;
        case GGML_OP_MUL:
            if (src0->grad) {
                src0->grad = ggml_add_or_set(ctx, src0->grad, ggml_mul(ctx, src1, tensor->grad), zero_table);
            }
            if (src1->grad) {
                src1->grad = ggml_add_or_set(ctx, src1->grad, ggml_mul(ctx, src0, tensor->grad), zero_table);
            }
            break;
        case GGML_OP_DIV:
            if (src0->grad) {
                src0->grad = ggml_add_or_set(ctx, src0->grad, ggml_div(ctx, tensor->grad, src1), zero_table);
            }
            if (src1->grad) {
                src1->grad = ggml_sub_or_set(ctx, src1->grad,
                                             ggml_mul(ctx, tensor->grad, ggml_div(ctx, tensor, src1)), zero_table);
            }
            break;
        case GGML_OP_SQR:
            if (src0->grad) {
                src0->grad = ggml_add_or_set(ctx, src0->grad,
                                             ggml_scale(ctx, ggml_mul(ctx, src0, tensor->grad), 2.0f), zero_table);
            }
            break;
        case GGML_OP_SQRT:
            if (src0->grad) {
                src0->grad = ggml_add_or_set(ctx, src0->grad,
                                             ggml_scale(ctx, ggml_div(ctx, tensor->grad, tensor), 0.5f), zero_table);
            }
            break;
        case GGML_OP_LOG:
            if (src0->grad) {
                src0->grad = ggml_add_or_set(ctx, src0->grad, ggml_div(ctx, tensor->grad, src0), zero_table);
            }
            break;
        case GGML_OP_SUM:
            if (src0->grad) {
                src0->grad = ggml_add1_or_set(ctx, src0->grad, tensor->grad, zero_table);
            }
            break;
        case GGML_OP_SUM_ROWS:
        case GGML_OP_REPEAT_BACK:
            if (src0->grad) {
                src0->grad = ggml_add_or_set(ctx, src0->grad, ggml_repeat(ctx, tensor->grad, src0->grad), zero_table);
            }
            break;
        case GGML_OP_REPEAT:
            if (src0->grad) {
                src0->grad = ggml_add_or_set(ctx, src0->grad, ggml_repeat_back(ctx, tensor->grad, src0->grad),
                                             zero_table);
            }
            break;
        case GGML_OP_RMS_NORM:
            if (src0->grad) {
                const float eps = get_op_params_f32(tensor, 0);
                src0->grad = ggml_add_or_set(ctx, src0->grad, ggml_rms_norm_back(ctx, src0, tensor->grad, eps),
                                             zero_table);
            }
            break;
        case GGML_OP_MUL_MAT:
            // t = a^T b per batch: da = b g^T, db = a g; a may be shared by
            // b's repeated batches, whose contributions are then summed
            if (src0->grad) {
                struct ggml_tensor * s1_tg = ggml_out_prod(ctx, src1, tensor->grad);
                if (src0->ne[2] < s1_tg->ne[2] || src0->ne[3] < s1_tg->ne[3]) {
                    s1_tg = sum_broadcast_planes(ctx, s1_tg, src0);
                }
                src0->grad = ggml_add_or_set(ctx, src0->grad, s1_tg, zero_table);
            }
            if (src1->grad) {
                src1->grad = ggml_add_or_set(ctx, src1->grad,
                                             ggml_out_prod(ctx, src0, ggml_transpose(ctx, tensor->grad)), zero_table);
            }
            break;
        case GGML_OP_SCALE:
            if (src0->grad) {
                const float s = get_op_params_f32(tensor, 0);
                src0->grad = ggml_add_or_set(ctx, src0->grad, ggml_scale(ctx, tensor->grad, s), zero_table);
            }
            break;
        case GGML_OP_SET:
            if (src0->grad || src1->grad) {
                const size_t nb1    = backward_word(tensor, 0);
                const size_t nb2    = backward_word(tensor, 1);
                const size_t nb3    = backward_word(tensor, 2);
                const size_t offset = backward_word(tensor, 3);

                GGML_ASSERT(src0->type == tensor->type);
                GGML_ASSERT(tensor->grad->type == tensor->type);
                if (src1->grad) {
                    GGML_ASSERT(tensor->grad->type == src1->grad->type);
                }

                // the window came from b: a's gradient is g with the window
                // cleared, b's the window itself
                struct ggml_tensor * tensor_grad_view = ggml_view_4d(ctx, tensor->grad, src1->ne[0], src1->ne[1],
                                                                     src1->ne[2], src1->ne[3], nb1, nb2, nb3, offset);
                if (src0->grad) {
                    src0->grad = ggml_add_or_set(ctx, src0->grad,
                                                 ggml_acc(ctx, tensor->grad, ggml_neg(ctx, tensor_grad_view), nb1, nb2,
                                                          nb3, offset),
                                                 zero_table);
                }
                if (src1->grad) {
                    src1->grad = ggml_add_or_set(ctx, src1->grad,
                                                 ggml_reshape(ctx, ggml_cont(ctx, tensor_grad_view), src1->grad),
                                                 zero_table);
                }
            }
            break;
        case GGML_OP_CONT:
            if (src0->grad) {
                GGML_ASSERT(ggml_is_contiguous(src0->grad));
                GGML_ASSERT(ggml_is_contiguous(tensor->grad));
                src0->grad = ggml_add_or_set(ctx, src0->grad, tensor->grad, zero_table);
            }
            break;
        case GGML_OP_RESHAPE:
            if (src0->grad) {
                struct ggml_tensor * g = ggml_is_contiguous(tensor->grad) ? tensor->grad : ggml_cont(ctx, tensor->grad);
                src0->grad = ggml_add_or_set(ctx, src0->grad, ggml_reshape(ctx, g, src0->grad), zero_table);
            }
            break;
        case GGML_OP_VIEW:
            if (src0->grad) {
                grad_view::window w = { (size_t) get_op_params_u64(tensor, 0), tensor->nb[1], tensor->nb[2],
                                        tensor->nb[3] };
                if (src0->type != src0->grad->type) {
                    const size_t n0 = ggml_element_size(src0);
                    GGML_ASSERT(grad_view::whole(w, n0));
                    w = grad_view::restate(w, n0, ggml_element_size(src0->grad));
                }
                src0->grad = ggml_acc_or_set(ctx, src0->grad, tensor->grad, w.nb1, w.nb2, w.nb3, w.offset,
                                             zero_table);
            }
            break;
        case GGML_OP_PERMUTE:
            if (src0->grad) {
                int axes_backward[4] = { 0, 0, 0, 0 };
                for (int k = 0; k < 4; k++) {
                    axes_backward[get_op_params_i32(tensor, k) & 3] = k;
                }
                src0->grad = ggml_add_or_set(ctx, src0->grad,
                                             ggml_permute(ctx, tensor->grad, axes_backward[0], axes_backward[1],
                                                          axes_backward[2], axes_backward[3]),
                                             zero_table);
            }
            break;
        case GGML_OP_TRANSPOSE:
            if (src0->grad) {
                src0->grad = ggml_add_or_set(ctx, src0->grad, ggml_transpose(ctx, tensor->grad), zero_table);
            }
            break;
        case GGML_OP_GET_ROWS:
            if (src0->grad) {
                src0->grad = ggml_add_or_set(ctx, src0->grad, ggml_get_rows_back(ctx, tensor->grad, src1, src0->grad),
                                             zero_table);
            }
            break;
        case GGML_OP_DIAG_MASK_INF:
        case GGML_OP_DIAG_MASK_ZERO:
            if (src0->grad) {
                const int n_past = get_op_params_i32(tensor, 0);
                src0->grad = ggml_add_or_set(ctx, src0->grad, ggml_diag_mask_zero(ctx, tensor->grad, n_past),
                                             zero_table);
            }
            break;
        case GGML_OP_SOFT_MAX:
            // y = softmax(scale * a + mask + bias): mask and bias are
            // constants, and the scale multiplies the gradient
            if (src0->grad) {
                const float scale = get_op_params_f32(tensor, 0);
                struct ggml_tensor * grad = ggml_soft_max_back(ctx, tensor->grad, tensor);
                if (scale != 1.0f) {
                    grad = ggml_scale(ctx, grad, scale);
                }
                src0->grad = ggml_add_or_set(ctx, src0->grad, grad, zero_table);
            }
            break;
        case GGML_OP_ROPE:
            if (src0->grad) {
                src0->grad = ggml_add_or_set(
                    ctx, src0->grad,
                    ggml_rope_back(ctx, tensor->grad, src1, get_op_params_i32(tensor, 1), get_op_params_i32(tensor, 2),
                                   get_op_params_i32(tensor, 3), get_op_params_i32(tensor, 4),
                                   get_op_params_f32(tensor, 5), get_op_params_f32(tensor, 6),
                                   get_op_params_f32(tensor, 7), get_op_params_f32(tensor, 8),
                                   get_op_params_f32(tensor, 9), get_op_params_f32(tensor, 10),
                                   get_op_params_f32(tensor, 11), get_op_params_i32(tensor, 12) != 0),
                    zero_table);
            }
            break;
        case GGML_OP_ROPE_BACK:
            if (src0->grad) {
                // the inverse rotation's gradient is the forward rotation,
                // with the same words (xPos included)
                struct ggml_tensor * rope = ggml_rope_custom(
                    ctx, tensor->grad, src1, get_op_params_i32(tensor, 1), get_op_params_i32(tensor, 2),
                    get_op_params_i32(tensor, 3), get_op_params_i32(tensor, 4), get_op_params_f32(tensor, 5),
                    get_op_params_f32(tensor, 6), get_op_params_f32(tensor, 7), get_op_params_f32(tensor, 8),
                    get_op_params_f32(tensor, 9), get_op_params_f32(tensor, 10));
                set_op_params_f32(rope, 11, get_op_params_f32(tensor, 11));
                set_op_params_i32(rope, 12, get_op_params_i32(tensor, 12) != 0 ? 1 : 0);
                src0->grad = ggml_add_or_set(ctx, src0->grad, rope, zero_table);
            }
            break;
        case GGML_OP_FLASH_ATTN:
            if (src0->grad || src1->grad || src2->grad) {
                const int32_t t = get_op_params_i32(tensor, 0);
                GGML_ASSERT(t == 0 || t == 1);
                const bool masked = t != 0;

                struct ggml_tensor * flash_grad = ggml_flash_attn_back(ctx, src0, src1, src2, tensor->grad, masked);

                // the gradients of q, k and v lie back to back, each block
                // padded to 16 bytes
                const enum ggml_type result_type = flash_grad->type;
                GGML_ASSERT(ggml_blck_size(result_type) == 1);
                const size_t ts = ggml_type_size(result_type);

                const size_t offs_q = 0;
                const size_t offs_k = offs_q + GGML_PAD(ggml_nelements(src0) * ts, GGML_MEM_ALIGN);
                const size_t offs_v = offs_k + GGML_PAD(ggml_nelements(src1) * ts, GGML_MEM_ALIGN);

                if (src0->grad) {
                    struct ggml_tensor * grad_q = ggml_reshape(
                        ctx, ggml_view_1d(ctx, flash_grad, ggml_nelements(src0), offs_q), src0);
                    src0->grad = ggml_add_or_set(ctx, src0->grad, grad_q, zero_table);
                }
                if (src1->grad) {
                    struct ggml_tensor * grad_k = ggml_reshape(
                        ctx, ggml_view_1d(ctx, flash_grad, ggml_nelements(src1), offs_k), src1);
                    src1->grad = ggml_add_or_set(ctx, src1->grad, grad_k, zero_table);
                }
                if (src2->grad) {
                    struct ggml_tensor * grad_v = ggml_reshape(
                        ctx, ggml_view_1d(ctx, flash_grad, ggml_nelements(src2), offs_v), src2);
                    src2->grad = ggml_add_or_set(ctx, src2->grad, grad_v, zero_table);
                }
            }
            break;
        case GGML_OP_UNARY:
            switch (ggml_get_unary_op(tensor)) {
                case GGML_UNARY_OP_ABS:
                    if (src0->grad) {
                        src0->grad = ggml_add_or_set(ctx, src0->grad,
                                                     ggml_mul(ctx, ggml_sgn(ctx, src0), tensor->grad), zero_table);
                    }
                    break;
                case GGML_UNARY_OP_SGN:
                case GGML_UNARY_OP_STEP:
                    // piecewise constant: no contribution
                    break;
                case GGML_UNARY_OP_NEG:
                    if (src0->grad) {
                        src0->grad = ggml_sub_or_set(ctx, src0->grad, tensor->grad, zero_table);
                    }
                    break;
                case GGML_UNARY_OP_RELU:
                    if (src0->grad) {
                        src0->grad = ggml_add_or_set(ctx, src0->grad,
                                                     ggml_mul(ctx, ggml_step(ctx, src0), tensor->grad), zero_table);
                    }
                    break;
                case GGML_UNARY_OP_SILU:
                    if (src0->grad) {
                        src0->grad = ggml_add_or_set(ctx, src0->grad, ggml_silu_back(ctx, src0, tensor->grad),
                                                     zero_table);
                    }
                    break;
                default:
                    // the other activations have no backward rule
                    GGML_ASSERT(false);
            }
            break;
        case GGML_OP_CROSS_ENTROPY_LOSS:
            if (src0->grad) {
                src0->grad = ggml_add_or_set(ctx, src0->grad,
                                             ggml_cross_entropy_loss_back(ctx, src0, src1, tensor->grad), zero_table);
            }
            break;
        default:
            // operations without a backward rule (WIN_PART and WIN_UNPART
            // among them: their constructors refuse gradients, so a node of
            // theirs with a gradient is a broken graph)
            GGML_ASSERT(false);
    }

    for (int i = 0; i < GGML_MAX_SRC; ++i) {
        if (tensor->src[i] && tensor->src[i]->grad) {
            GGML_ASSERT(ggml_are_same_shape(tensor->src[i], tensor->src[i]->grad));
        }
    }
}

// Tensor to replacement map for one checkpointed backward build; vals is
// parallel to set.keys.
struct hash_map {
    struct ggml_hash_set set;
    struct ggml_tensor ** vals;
};

static struct hash_map * ggml_new_hash_map(size_t size) {
    struct hash_map * result = (struct hash_map *) malloc(sizeof(struct hash_map));
    GGML_ASSERT(result != NULL);
    result->set = ggml_hash_set_new(size);
    // a second table of the same size, zeroed: every value starts null
    result->vals = ggml_hash_set_new(size).keys;
    return result;
}

static void ggml_hash_map_free(struct hash_map * map) {
    free(map->set.keys);
    free(map->vals);
    free(map);
}

// The tensor backward nodes read in place of node: node itself for
// parameters, inputs, checkpoints and tensors outside the forward graph,
// otherwise a clone that recomputes it from checkpoints or further clones.
static struct ggml_tensor * ggml_clone_for_recompute(struct ggml_context * ctx, struct ggml_cgraph * graph,
                                                     struct hash_map * replacements, struct ggml_tensor * node) {
    if (node == NULL) {
        return node;
    }
    if (tensor_is_param(node)) {
        return node;
    }
    if (!ggml_hash_contains(graph->visited_hash_table, node)) {
        return node;
    }

    int count_children = 0;
    for (int k = 0; k < GGML_MAX_SRC; ++k) {
        if (node->src[k]) {
            ++count_children;
        }
    }
    if (count_children == 0) {
        return node;
    }

    size_t i = ggml_hash_find(replacements->set, node);
    GGML_ASSERT(i != GGML_HASHTABLE_FULL);
    if (replacements->set.keys[i] == node) {
        return replacements->vals[i];
    }

    struct ggml_tensor * clone = ggml_new_tensor(ctx, node->type, GGML_MAX_DIMS, node->ne);
    GGML_ASSERT(clone != NULL);

    // registered before the sources are cloned, so that shared ancestors
    // are cloned once
    GGML_ASSERT(replacements->set.keys[i] == NULL);
    replacements->set.keys[i] = node;
    replacements->vals[i]     = clone;

    clone->op    = node->op;
    clone->grad  = node->grad;
#if GGML_GEN_TENSOR_FLAGS
    clone->flags = node->flags;
#else
    clone->is_param = node->is_param;
#endif
    clone->extra = node->extra;
    for (int k = 0; k < GGML_MAX_DIMS; ++k) {
        clone->nb[k] = node->nb[k];
    }
    for (int k = 0; k < GGML_MAX_SRC; ++k) {
        clone->src[k] = ggml_clone_for_recompute(ctx, graph, replacements, node->src[k]);
    }
    if (node->view_src != NULL) {
        clone->data      = node->view_src->data != NULL ? (char *) node->view_src->data + node->view_offs : NULL;
        clone->view_src  = node->view_src;
        clone->view_offs = node->view_offs;
    }

    memcpy(clone->op_params, node->op_params, sizeof(node->op_params));
    ggml_format_name(clone, "%s (clone)", ggml_get_name(node));

    return clone;
}

} // namespace GGML_NS

using namespace GGML_NS;

extern "C" {

void ggml_build_backward_expand(struct ggml_context * ctx, struct ggml_cgraph * gf, struct ggml_cgraph * gb,
                                bool keep) {
    GGML_ASSERT(gf->n_nodes > 0);

    // with keep, the forward graph's own gradient nodes stay untouched and
    // the backward computation accumulates into fresh tensors
    if (keep) {
        for (int i = 0; i < gf->n_nodes; i++) {
            struct ggml_tensor * node = gf->nodes[i];
            if (node->grad) {
                node->grad    = ggml_dup_tensor(ctx, node);
                gf->grads[i]  = node->grad;
            }
        }
    }

    struct ggml_hash_set zero_table = ggml_hash_set_new(gf->size);
    for (int i = 0; i < gf->n_nodes; i++) {
        if (gf->grads[i]) {
            ggml_hash_insert(zero_table, gf->grads[i]);
        }
    }

    for (int i = gf->n_nodes - 1; i >= 0; i--) {
        struct ggml_tensor * node = gf->nodes[i];
        if (node->grad) {
            ggml_compute_backward(ctx, node, zero_table);
        }
    }

    for (int i = 0; i < gf->n_nodes; i++) {
        struct ggml_tensor * node = gf->nodes[i];
        if (tensor_is_param(node)) {
            ggml_build_forward_expand(gb, node->grad);
        }
    }

    free(zero_table.keys);
}

void ggml_build_backward_gradient_checkpointing(struct ggml_context * ctx, struct ggml_cgraph * gf,
                                                struct ggml_cgraph * gb, struct ggml_cgraph * gb_tmp,
                                                struct ggml_tensor ** checkpoints, int n_checkpoints) {
    ggml_graph_cpy(gf, gb_tmp);
    ggml_build_backward_expand(ctx, gf, gb_tmp, true);

    if (n_checkpoints <= 0) {
        ggml_graph_cpy(gb_tmp, gb);
        return;
    }

    struct hash_map * replacements = ggml_new_hash_map(gf->n_nodes + gf->n_leafs + n_checkpoints);

    // checkpoints map to themselves: recomputation stops there
    for (int i = 0; i < n_checkpoints; ++i) {
        const size_t k = ggml_hash_find(replacements->set, checkpoints[i]);
        GGML_ASSERT(k != GGML_HASHTABLE_FULL);
        GGML_ASSERT(replacements->set.keys[k] == NULL);
        replacements->set.keys[k] = checkpoints[i];
        replacements->vals[k]     = checkpoints[i];
    }

    ggml_graph_cpy(gf, gb);

    // the nodes the backward pass added read clones instead of forward
    // intermediates; the clones enter gb ahead of their readers
    for (int i = gf->n_nodes; i < gb_tmp->n_nodes; ++i) {
        struct ggml_tensor * node = gb_tmp->nodes[i];
        for (int k = 0; k < GGML_MAX_SRC; ++k) {
            node->src[k] = ggml_clone_for_recompute(ctx, gf, replacements, node->src[k]);
        }
        ggml_build_forward_expand(gb, node);
    }

    ggml_hash_map_free(replacements);
}

} // extern "C"
