// Matrix products, row gathering, diagonal masks, soft-max and the fused
// attention nodes. MUL_MAT_ID is one file per form: ggml-op-mul-mat-id.cpp
// (the current one) and ggml/v3/ggml-v3-op-mul-mat-id.cpp.

#include "ggml-ops.h"

using namespace GGML_NS;

namespace GGML_NS {

// Records graph nodes for matrix products, row gathering, diagonal masks, soft-max and fused
// attention; the numbers themselves are computed later, when the graph runs. A constructor checks
// shapes, asks op_any_grad whether a gradient is needed, creates the result tensor and hands it
// with its op code and sources to op_finish. Scalar arguments travel in the result's parameter
// words, whose order is a contract with the kernel that reads them. The mask and soft-max entry
// points are thin wrappers that choose an op code, defaults and an in-place flag for a static
// helper.
static struct ggml_tensor * diag_mask_impl(struct ggml_context * ctx, struct ggml_tensor * a, int n_past,
                                           enum ggml_op op, bool inplace) {
    // the in-place forms keep the gradient too: the backward rule only needs
    // the mask, not the overwritten input
    const bool is_node = op_any_grad({ a });

    struct ggml_tensor * result = op_new_result(ctx, a, inplace);

    const int32_t params[] = { n_past };
    set_op_params(result, params, sizeof(params));

    return op_finish(ctx, result, op, is_node, { a });
}

static struct ggml_tensor * soft_max_impl(struct ggml_context * ctx, struct ggml_tensor * a,
                                          struct ggml_tensor * mask, struct ggml_tensor * pos, float scale,
                                          float max_bias, bool inplace) {
    // A permuted or strided view has to be made contiguous by the caller before it comes here.
    GGML_ASSERT(ggml_is_contiguous(a));

    if (mask) {
        GGML_ASSERT(ggml_is_contiguous(mask));
#if GGML_GEN_SOFT_MAX_ALIBI
        // ggml_is_matrix demands ne[2] and ne[3] of 1, so both branches accept the same
        // two-dimensional masks.
        GGML_ASSERT(ggml_is_matrix(mask));
#else
        GGML_ASSERT(mask->ne[2] == 1);
        GGML_ASSERT(mask->ne[3] == 1);
#endif
        // The mask must match a's row length exactly and may repeat over the rest: for a of [32,
        // 8, 4], masks of [32, 8] and [32, 1] pass, while [1, 8] fails.
        GGML_ASSERT(ggml_can_repeat_rows(mask, a));
    }

#if GGML_GEN_SOFT_MAX_ALIBI
    // Positions are optional, but once given they must be one float for each element of a row of
    // a.
    if (pos) {
        GGML_ASSERT(ggml_is_vector(pos));
        GGML_ASSERT(pos->type == GGML_TYPE_F32);
        GGML_ASSERT(pos->ne[0] == a->ne[0]);
    }

    // A positive max_bias turns the position bias on, and the bias cannot be worked out without
    // positions. With 0 the pos argument may stay null.
    if (max_bias > 0.0f) {
        GGML_ASSERT(pos);
    }
#endif

    // mask and positions are constants of the graph: only a is differentiated
    const bool is_node = op_any_grad({ a });

    struct ggml_tensor * result = op_new_result(ctx, a, inplace);

#if GGML_GEN_SOFT_MAX_ALIBI
    const float params[] = { scale, max_bias };
    set_op_params(result, params, sizeof(params));

    // The source slots are positional: mask is second and pos third, so a null mask is still
    // listed to keep pos in its place.
    return op_finish(ctx, result, GGML_OP_SOFT_MAX, is_node, { a, mask, pos });
#else
    // In this configuration the callers below pass NULL and 0 for these two, so nothing is lost by
    // ignoring them, and the node carries a single float.
    GGML_UNUSED(pos);
    GGML_UNUSED(max_bias);
    const float params[] = { scale };
    set_op_params(result, params, sizeof(params));

    return op_finish(ctx, result, GGML_OP_SOFT_MAX, is_node, { a, mask });
#endif
}

// The result takes its shape and type from a; b is recorded as the second source. Unlike the
// forward helper, a gradient on either operand makes this a differentiable node.
static struct ggml_tensor * soft_max_back_impl(struct ggml_context * ctx, struct ggml_tensor * a,
                                               struct ggml_tensor * b, bool inplace) {
    const bool is_node = op_any_grad({ a, b });

    struct ggml_tensor * result = op_new_result(ctx, a, inplace);

    return op_finish(ctx, result, GGML_OP_SOFT_MAX_BACK, is_node, { a, b });
}

} // namespace GGML_NS

extern "C" {

// Both operands must share ne[0], the length that is summed away. With a of [64, 10] and b of [64,
// 5, 3, 1] the result is [10, 5, 3, 1]: a's row count comes first, then b's outer dimensions. The
// result is F32 even when a is quantized.
struct ggml_tensor * ggml_mul_mat(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    GGML_ASSERT(ggml_can_mul_mat(a, b));
    GGML_ASSERT(!ggml_is_transposed(a));

    const bool is_node = op_any_grad({ a, b });

    const int64_t ne[4] = { a->ne[1], b->ne[1], b->ne[2], b->ne[3] };
    struct ggml_tensor * result = op_checked(ggml_new_tensor(ctx, GGML_TYPE_F32, 4, ne));

    return op_finish(ctx, result, GGML_OP_MUL_MAT, is_node, { a, b });
}

// Call this on the tensor that ggml_mul_mat returned, before the graph runs. Word 0 means
// something else for other operations (for soft-max it is the scale), so setting it on another
// kind of node would overwrite that value.
void ggml_mul_mat_set_prec(struct ggml_tensor * a, enum ggml_prec prec) {
    set_op_params_i32(a, 0, (int32_t) prec);
}

// Here the shared length is ne[1] and the two ne[0] sizes form the result: a of [4, 7] and b of
// [6, 7] give [4, 6].
struct ggml_tensor * ggml_out_prod(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    GGML_ASSERT(ggml_can_out_prod(a, b));
    GGML_ASSERT(!ggml_is_transposed(a));

    const bool is_node = op_any_grad({ a, b });

    const int64_t ne[4] = { a->ne[0], b->ne[0], b->ne[2], b->ne[3] };
    struct ggml_tensor * result = op_checked(ggml_new_tensor(ctx, GGML_TYPE_F32, 4, ne));

    return op_finish(ctx, result, GGML_OP_OUT_PROD, is_node, { a, b });
}

// Each index in b picks one row of a. With a of [512, 1000] and b holding 3 indices the result is
// [512, 3]; a third dimension in a is matched by b's second, so each slice of a has its own list
// of indices.
struct ggml_tensor * ggml_get_rows(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    GGML_ASSERT(a->ne[2] == b->ne[1]);
    // The dimensions of b move up by one in the result, behind the row length, so a fourth one
    // would have no place.
    GGML_ASSERT(b->ne[3] == 1);
    GGML_ASSERT(b->type == GGML_TYPE_I32);

    const bool is_node = op_any_grad({ a, b });

    // rows of every floating-point or quantized type are gathered as F32;
    // integer rows stay integers
    const enum ggml_type type = a->type == GGML_TYPE_I32 ? GGML_TYPE_I32 : GGML_TYPE_F32;
    struct ggml_tensor * result = op_checked(ggml_new_tensor_4d(ctx, type, a->ne[0], b->ne[0], b->ne[1], b->ne[2]));

    return op_finish(ctx, result, GGML_OP_GET_ROWS, is_node, { a, b });
}

// The result has c's shape, not a's: with a of [512, 3], 3 indices in b and c of [512, 1000] it is
// [512, 1000], the size of the table the rows were gathered from.
struct ggml_tensor * ggml_get_rows_back(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                        struct ggml_tensor * c) {
    GGML_ASSERT(ggml_is_matrix(a) && ggml_is_vector(b) && b->type == GGML_TYPE_I32);
    GGML_ASSERT(ggml_is_matrix(c) && (a->ne[0] == c->ne[0]));

    const bool is_node = op_any_grad({ a, b });

    // c only gives the sizes and is not kept as a source
    struct ggml_tensor * result = op_checked(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c->ne[0], c->ne[1]));

    return op_finish(ctx, result, GGML_OP_GET_ROWS_BACK, is_node, { a, b });
}

// Widens a row of n values to an n by n matrix for each outer slice and keeps the type: [5, 1, 2]
// becomes [5, 5, 2].
struct ggml_tensor * ggml_diag(struct ggml_context * ctx, struct ggml_tensor * a) {
    GGML_ASSERT(a->ne[1] == 1);

    const bool is_node = op_any_grad({ a });

    const int64_t ne[4] = { a->ne[0], a->ne[0], a->ne[2], a->ne[3] };
    struct ggml_tensor * result = op_checked(ggml_new_tensor(ctx, a->type, 4, ne));

    return op_finish(ctx, result, GGML_OP_DIAG, is_node, { a });
}

struct ggml_tensor * ggml_diag_mask_inf(struct ggml_context * ctx, struct ggml_tensor * a, int n_past) {
    return diag_mask_impl(ctx, a, n_past, GGML_OP_DIAG_MASK_INF, false);
}

struct ggml_tensor * ggml_diag_mask_inf_inplace(struct ggml_context * ctx, struct ggml_tensor * a, int n_past) {
    return diag_mask_impl(ctx, a, n_past, GGML_OP_DIAG_MASK_INF, true);
}

struct ggml_tensor * ggml_diag_mask_zero(struct ggml_context * ctx, struct ggml_tensor * a, int n_past) {
    return diag_mask_impl(ctx, a, n_past, GGML_OP_DIAG_MASK_ZERO, false);
}

struct ggml_tensor * ggml_diag_mask_zero_inplace(struct ggml_context * ctx, struct ggml_tensor * a, int n_past) {
    return diag_mask_impl(ctx, a, n_past, GGML_OP_DIAG_MASK_ZERO, true);
}

// With no mask, a scale of 1 and a bias of 0, the mask and position checks in the helper are
// skipped.
struct ggml_tensor * ggml_soft_max(struct ggml_context * ctx, struct ggml_tensor * a) {
    return soft_max_impl(ctx, a, NULL, NULL, 1.0f, 0.0f, false);
}

struct ggml_tensor * ggml_soft_max_inplace(struct ggml_context * ctx, struct ggml_tensor * a) {
    return soft_max_impl(ctx, a, NULL, NULL, 1.0f, 0.0f, true);
}

#if GGML_GEN_SOFT_MAX_ALIBI
// The parameter list depends on GGML_GEN_SOFT_MAX_ALIBI. These functions have C linkage, so the
// linker does not notice a caller built against the other list; both sides need the same setting.
struct ggml_tensor * ggml_soft_max_ext(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * mask,
                                       struct ggml_tensor * pos, float scale, float max_bias) {
    return soft_max_impl(ctx, a, mask, pos, scale, max_bias, false);
}
#else
struct ggml_tensor * ggml_soft_max_ext(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * mask,
                                       float scale) {
    return soft_max_impl(ctx, a, mask, NULL, scale, 0.0f, false);
}
#endif

struct ggml_tensor * ggml_soft_max_back(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    return soft_max_back_impl(ctx, a, b, false);
}

struct ggml_tensor * ggml_soft_max_back_inplace(struct ggml_context * ctx, struct ggml_tensor * a,
                                                struct ggml_tensor * b) {
    return soft_max_back_impl(ctx, a, b, true);
}

// The result has q's full shape, and the masked flag is stored as 0 or 1 in word 0.
struct ggml_tensor * ggml_flash_attn(struct ggml_context * ctx, struct ggml_tensor * q, struct ggml_tensor * k,
                                     struct ggml_tensor * v, bool masked) {
    GGML_ASSERT(ggml_can_mul_mat(k, q));

    const bool is_node = op_any_grad({ q, k, v });

    struct ggml_tensor * result = op_checked(ggml_new_tensor(ctx, GGML_TYPE_F32, GGML_MAX_DIMS, q->ne));

    const int32_t params[] = { masked ? 1 : 0 };
    set_op_params(result, params, sizeof(params));

    return op_finish(ctx, result, GGML_OP_FLASH_ATTN, is_node, { q, k, v });
}

// The result keeps a's shape, whatever the inner width given by b0, and the five tensors are
// recorded in argument order.
struct ggml_tensor * ggml_flash_ff(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b0,
                                   struct ggml_tensor * b1, struct ggml_tensor * c0, struct ggml_tensor * c1) {
    GGML_ASSERT(ggml_can_mul_mat(b0, a));

    const bool is_node = op_any_grad({ a, b0, b1, c0, c1 });

    struct ggml_tensor * result = op_checked(ggml_new_tensor(ctx, GGML_TYPE_F32, GGML_MAX_DIMS, a->ne));

    return op_finish(ctx, result, GGML_OP_FLASH_FF, is_node, { a, b0, b1, c0, c1 });
}

struct ggml_tensor * ggml_flash_attn_back(struct ggml_context * ctx, struct ggml_tensor * q, struct ggml_tensor * k,
                                          struct ggml_tensor * v, struct ggml_tensor * d, bool masked) {
    GGML_ASSERT(ggml_can_mul_mat(k, q));

    // q [D, N, ne2, ne3], k [D, M, kvne2, ne3], v [M, D, kvne2, ne3] (v is
    // transposed), d [D, N, ne2, ne3]
    const int64_t D     = q->ne[0];
    const int64_t N     = q->ne[1];
    const int64_t M     = k->ne[1];
    const int64_t ne2   = q->ne[2];
    const int64_t ne3   = q->ne[3];
    const int64_t kvne2 = k->ne[2];

    GGML_ASSERT(v->ne[0] == M);
    GGML_ASSERT(v->ne[1] == D);
    GGML_ASSERT(d->ne[0] == D);
    GGML_ASSERT(d->ne[1] == N);
    // The outermost size must agree everywhere, while ne2 of q may be a multiple of kvne2, as
    // ggml_can_mul_mat allows: 8 slices of q can share 2 of k and v.
    GGML_ASSERT(k->ne[3] == ne3);
    GGML_ASSERT(v->ne[2] == kvne2);
    GGML_ASSERT(v->ne[3] == ne3);
    GGML_ASSERT(d->ne[2] == ne2);
    GGML_ASSERT(d->ne[3] == ne3);

    const enum ggml_type result_type = GGML_TYPE_F32;
    // The byte sizes below are element count times type size, which holds only for a type whose
    // block is one element.
    GGML_ASSERT(ggml_blck_size(result_type) == 1);
    const uint64_t tsize = ggml_type_size(result_type);

    // the gradients of q, k and v one after another, each block starting on
    // a 16-byte boundary
    const uint64_t offs_q = 0;
    // For D = 3, N = 1, M = 2 the blocks take 12, 24 and 24 bytes, padded to 16, 32 and 32. So k
    // starts at 16, v at 48, and the end is 80 bytes, or 20 floats. The offsets are not stored in
    // the node, so code that splits the result has to repeat this arithmetic with the same
    // padding.
    const uint64_t offs_k = offs_q + GGML_PAD(ggml_nelements(q) * tsize, GGML_MEM_ALIGN);
    const uint64_t offs_v = offs_k + GGML_PAD(ggml_nelements(k) * tsize, GGML_MEM_ALIGN);
    const uint64_t end    = offs_v + GGML_PAD(ggml_nelements(v) * tsize, GGML_MEM_ALIGN);

    const int64_t elements = (int64_t) ((end + tsize - 1) / tsize);

    struct ggml_tensor * result = op_checked(ggml_new_tensor_1d(ctx, result_type, elements));

    const int32_t params[] = { masked ? 1 : 0 };
    set_op_params(result, params, sizeof(params));

    // The false means that this gradient node is not itself differentiated.
    return op_finish(ctx, result, GGML_OP_FLASH_ATTN_BACK, false, { q, k, v, d });
}

} // extern "C"
