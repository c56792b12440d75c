// Convolutions (IM2COL and the products built on it, transposed
// convolutions), pooling, padding, upscaling, sorting and top-k, window
// partition and relative positions.

#include "ggml-ops.h"

#ifndef MAX
#define MAX(a, b) ((a) > (b) ? (a) : (b))
#endif

using namespace GGML_NS;

namespace GGML_NS {

// Output length of a convolution over ins elements with kernel ks, stride s,
// padding p and dilation d.
static int64_t conv_output_size(int64_t ins, int64_t ks, int s, int p, int d) {
    return (ins + 2 * (int64_t) p - (int64_t) d * (ks - 1) - 1) / s + 1;
}

// Output length of a pooling window; evaluated in single precision because
// the two-dimensional form takes fractional paddings.
static int64_t pool_output_size(int64_t ins, int ks, int s, float p) {
    return (int64_t) ((ins + (2 * p - ks)) / s + 1);
}

static struct ggml_tensor * add_rel_pos_impl(struct ggml_context * ctx, struct ggml_tensor * a,
                                             struct ggml_tensor * pw, struct ggml_tensor * ph, bool inplace) {
    GGML_ASSERT(ggml_are_same_shape(pw, ph));
    GGML_ASSERT(ggml_is_contiguous(a));
    GGML_ASSERT(ggml_is_contiguous(pw));
    GGML_ASSERT(ggml_is_contiguous(ph));
    GGML_ASSERT(ph->type == GGML_TYPE_F32);
    GGML_ASSERT(pw->type == GGML_TYPE_F32);
    GGML_ASSERT(pw->ne[3] == a->ne[2]);
    GGML_ASSERT(pw->ne[0]*pw->ne[0] == a->ne[0]);
    GGML_ASSERT(pw->ne[1]*pw->ne[2] == a->ne[1]);

    const bool is_node = !inplace && op_any_grad({ a, pw, ph });

    struct ggml_tensor * result = op_new_result(ctx, a, inplace);

    const int32_t params[] = { inplace ? 1 : 0 };
    set_op_params(result, params, sizeof(params));

    return op_finish(ctx, result, GGML_OP_ADD_REL_POS, is_node, { a, pw, ph });
}

// a: kernel [KW, KH, IC, OC] (one-dimensional [K, IC, OC]);
// b: input [W, H, IC, N] (one-dimensional [L, IC, N]);
// result: [IC*KH*KW, OW, OH, N] (one-dimensional [IC*K, OW, N]).
static struct ggml_tensor * im2col_impl(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                        int s0, int s1, int p0, int p1, int d0, int d1, bool is_2D,
                                        enum ggml_type dst_type) {
    if (is_2D) {
        GGML_ASSERT(a->ne[2] == b->ne[2]);
    } else {
        GGML_ASSERT(a->ne[1] == b->ne[1]);
    }
    op_refuse_grad({ a, b });

    // a zero stride would divide by zero below
    GGML_ASSERT(s0 > 0);
    if (is_2D) {
        GGML_ASSERT(s1 > 0);
    }

    const int64_t OW = conv_output_size(b->ne[0], a->ne[0], s0, p0, d0);

    int64_t ne[4];
    if (is_2D) {
        const int64_t OH = conv_output_size(b->ne[1], a->ne[1], s1, p1, d1);
        ne[0] = a->ne[0] * a->ne[1] * a->ne[2];
        ne[1] = OW;
        ne[2] = OH;
        ne[3] = b->ne[3];
    } else {
        ne[0] = a->ne[0] * a->ne[1];
        ne[1] = OW;
        ne[2] = b->ne[2];
        ne[3] = 1;
    }
    struct ggml_tensor * result = op_checked(ggml_new_tensor(ctx, dst_type, 4, ne));

    const int32_t params[] = { s0, s1, p0, p1, d0, d1, is_2D ? 1 : 0 };
    set_op_params(result, params, sizeof(params));

    return op_finish(ctx, result, GGML_OP_IM2COL, false, { a, b });
}

} // namespace GGML_NS

extern "C" {

struct ggml_tensor * ggml_conv_transpose_1d(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                            int s0, int p0, int d0) {
    GGML_ASSERT(ggml_is_matrix(b));
    GGML_ASSERT(a->ne[2] == b->ne[1]);
    GGML_ASSERT(a->ne[3] == 1);
    GGML_ASSERT(p0 == 0);
    GGML_ASSERT(d0 == 1);
    op_refuse_grad({ a, b });

    // the kernel accumulates into element l*s0 + k: a stride below 1 would
    // write outside the result
    GGML_ASSERT(s0 > 0);

    const int64_t ne[4] = { (b->ne[0] - 1) * s0 + a->ne[0], a->ne[1], b->ne[2], 1 };
    struct ggml_tensor * result = op_checked(ggml_new_tensor(ctx, GGML_TYPE_F32, 4, ne));

    const int32_t params[] = { s0, p0, d0 };
    set_op_params(result, params, sizeof(params));

    return op_finish(ctx, result, GGML_OP_CONV_TRANSPOSE_1D, false, { a, b });
}


#if GGML_GEN_IM2COL_TYPE_ARG
struct ggml_tensor * ggml_im2col(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, int s0,
                                 int s1, int p0, int p1, int d0, int d1, bool is_2D, enum ggml_type dst_type) {
    return im2col_impl(ctx, a, b, s0, s1, p0, p1, d0, d1, is_2D, dst_type);
}
#else
struct ggml_tensor * ggml_im2col(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, int s0,
                                 int s1, int p0, int p1, int d0, int d1, bool is_2D) {
    return im2col_impl(ctx, a, b, s0, s1, p0, p1, d0, d1, is_2D, GGML_TYPE_F16);
}
#endif

// a: kernel [K, IC, OC]; b: input [L, IC, N]; result [OL, OC, N]. The
// product's [OL*N, OC] elements are relabelled without a permutation, so
// only a single input sequence (N = 1) gives the convolution itself.
struct ggml_tensor * ggml_conv_1d(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, int s0,
                                  int p0, int d0) {
    // [IC*K, OL, N]
    struct ggml_tensor * im2col = im2col_impl(ctx, a, b, s0, 0, p0, 0, d0, 0, false, GGML_TYPE_F16);

    struct ggml_tensor * patches = ggml_reshape_2d(ctx, im2col, im2col->ne[0], im2col->ne[2] * im2col->ne[1]);
    struct ggml_tensor * kernel  = ggml_reshape_2d(ctx, a, a->ne[0] * a->ne[1], a->ne[2]);
    struct ggml_tensor * product = ggml_mul_mat(ctx, patches, kernel); // [OL*N, OC]

#if GGML_GEN_CONV_1D_BATCH_ORDER
    // the product's rows hold OL values per image for every channel: the
    // planes go back in [OL, OC, N] order
    struct ggml_tensor * planes = ggml_reshape_3d(ctx, product, im2col->ne[1], im2col->ne[2], a->ne[2]); // [OL, N, OC]
    return ggml_cont(ctx, ggml_permute(ctx, planes, 0, 2, 1, 3));
#else
    return ggml_reshape_3d(ctx, product, im2col->ne[1], a->ne[2], im2col->ne[2]);
#endif
}

struct ggml_tensor * ggml_conv_1d_ph(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, int s,
                                     int d) {
    return ggml_conv_1d(ctx, a, b, s, a->ne[0] / 2, d);
}

// a: kernel [KW, KH, IC, OC]; b: input [W, H, IC, N]; result [OW, OH, OC, N].
struct ggml_tensor * ggml_conv_2d(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, int s0,
                                  int s1, int p0, int p1, int d0, int d1) {
    // [IC*KH*KW, OW, OH, N]
    struct ggml_tensor * im2col = im2col_impl(ctx, a, b, s0, s1, p0, p1, d0, d1, true, GGML_TYPE_F16);

    struct ggml_tensor * patches =
        ggml_reshape_2d(ctx, im2col, im2col->ne[0], im2col->ne[3] * im2col->ne[2] * im2col->ne[1]);
    struct ggml_tensor * kernel  = ggml_reshape_2d(ctx, a, a->ne[0] * a->ne[1] * a->ne[2], a->ne[3]);
    struct ggml_tensor * product = ggml_mul_mat(ctx, patches, kernel); // [OW*OH*N, OC]

    struct ggml_tensor * planes =
        ggml_reshape_4d(ctx, product, im2col->ne[1], im2col->ne[2], im2col->ne[3], a->ne[3]); // [OW, OH, N, OC]
    struct ggml_tensor * permuted = ggml_permute(ctx, planes, 0, 1, 3, 2);                   // [OW, OH, OC, N]

    return ggml_cont(ctx, permuted);
}

struct ggml_tensor * ggml_conv_2d_sk_p0(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    return ggml_conv_2d(ctx, a, b, a->ne[0], a->ne[1], 0, 0, 1, 1);
}

struct ggml_tensor * ggml_conv_2d_s1_ph(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    return ggml_conv_2d(ctx, a, b, 1, 1, a->ne[0] / 2, a->ne[1] / 2, 1, 1);
}

// a: kernel [KW, KH, 1, C] (one filter per channel); b: input [W, H, C, N];
// result [OW, OH, C, N]. Both operands must be contiguous.
struct ggml_tensor * ggml_conv_depthwise_2d(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                            int s0, int s1, int p0, int p1, int d0, int d1) {
    struct ggml_tensor * kernel = ggml_reshape_4d(ctx, a, a->ne[0], a->ne[1], 1, a->ne[2] * a->ne[3]);
    struct ggml_tensor * input  = ggml_reshape_4d(ctx, b, b->ne[0], b->ne[1], 1, b->ne[2] * b->ne[3]);
    // [KH*KW, OW, OH, C*N]
    struct ggml_tensor * im2col = im2col_impl(ctx, kernel, input, s0, s1, p0, p1, d0, d1, true, GGML_TYPE_F16);

    struct ggml_tensor * patches =
        ggml_reshape_4d(ctx, im2col, im2col->ne[0], im2col->ne[2] * im2col->ne[1], b->ne[2], b->ne[3]);
    struct ggml_tensor * rows =
        ggml_reshape_4d(ctx, kernel, kernel->ne[0] * kernel->ne[1], kernel->ne[2], kernel->ne[3], 1);
    struct ggml_tensor * product = ggml_mul_mat(ctx, rows, patches); // [1, OW*OH, C, N]

    return ggml_reshape_4d(ctx, product, im2col->ne[1], im2col->ne[2], b->ne[2], b->ne[3]);
}

// a: kernel [KW, KH, OC, IC]; b: input [W, H, IC, N].
struct ggml_tensor * ggml_conv_transpose_2d_p0(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                               int stride) {
    GGML_ASSERT(a->ne[3] == b->ne[2]);
    op_refuse_grad({ a, b });

    // the kernel accumulates into element (y*stride + ky, x*stride + kx): a
    // stride below 1 would write outside the result
    GGML_ASSERT(stride > 0);

    const int64_t ne[4] = {
        (b->ne[0] - 1) * stride + a->ne[0],
        (b->ne[1] - 1) * stride + a->ne[1],
        a->ne[2],
        b->ne[3],
    };
    struct ggml_tensor * result = op_checked(ggml_new_tensor(ctx, GGML_TYPE_F32, 4, ne));

    const int32_t params[] = { stride };
    set_op_params(result, params, sizeof(params));

    return op_finish(ctx, result, GGML_OP_CONV_TRANSPOSE_2D, false, { a, b });
}

struct ggml_tensor * ggml_pool_1d(struct ggml_context * ctx, struct ggml_tensor * a, enum ggml_op_pool op, int k0,
                                  int s0, int p0) {
    op_refuse_grad({ a });

    // a zero stride would make the output size infinite
    GGML_ASSERT(s0 > 0);

#if GGML_GEN_POOL_1D_4D
    const int64_t ne[4] = { pool_output_size(a->ne[0], k0, s0, (float) p0), a->ne[1], a->ne[2], a->ne[3] };
#else
    const int64_t ne[4] = { pool_output_size(a->ne[0], k0, s0, (float) p0), a->ne[1], 1, 1 };
#endif
    struct ggml_tensor * result = op_checked(ggml_new_tensor(ctx, GGML_TYPE_F32, 4, ne));

    const int32_t params[] = { (int32_t) op, k0, s0, p0 };
    set_op_params(result, params, sizeof(params));

    return op_finish(ctx, result, GGML_OP_POOL_1D, false, { a });
}

struct ggml_tensor * ggml_pool_2d(struct ggml_context * ctx, struct ggml_tensor * a, enum ggml_op_pool op, int k0,
                                  int k1, int s0, int s1, float p0, float p1) {
    op_refuse_grad({ a });

    // a zero stride would make the output size infinite
    GGML_ASSERT(s0 > 0);
    GGML_ASSERT(s1 > 0);

    // the kernel pools every plane of a, so the result keeps a's dimension 3
    // (a result of a single batch item would be overrun for a.ne3 > 1)
    const int64_t ne[4] = {
        pool_output_size(a->ne[0], k0, s0, p0),
        pool_output_size(a->ne[1], k1, s1, p1),
        a->ne[2],
        a->ne[3],
    };
    struct ggml_tensor * result = op_checked(ggml_new_tensor(ctx, GGML_TYPE_F32, 4, ne));

    // the kernel works with whole paddings
    const int32_t params[] = { (int32_t) op, k0, k1, s0, s1, (int32_t) p0, (int32_t) p1 };
    set_op_params(result, params, sizeof(params));

    return op_finish(ctx, result, GGML_OP_POOL_2D, false, { a });
}

struct ggml_tensor * ggml_upscale(struct ggml_context * ctx, struct ggml_tensor * a, int scale_factor) {
    op_refuse_grad({ a });

    struct ggml_tensor * result = op_checked(ggml_new_tensor_4d(ctx, a->type, a->ne[0] * scale_factor,
                                                                a->ne[1] * scale_factor, a->ne[2], a->ne[3]));

    const int32_t params[] = { scale_factor };
    set_op_params(result, params, sizeof(params));

    return op_finish(ctx, result, GGML_OP_UPSCALE, false, { a });
}

struct ggml_tensor * ggml_pad(struct ggml_context * ctx, struct ggml_tensor * a, int p0, int p1, int p2, int p3) {
    op_refuse_grad({ a });

    struct ggml_tensor * result = op_checked(
        ggml_new_tensor_4d(ctx, a->type, a->ne[0] + p0, a->ne[1] + p1, a->ne[2] + p2, a->ne[3] + p3));

    return op_finish(ctx, result, GGML_OP_PAD, false, { a });
}

struct ggml_tensor * ggml_argsort(struct ggml_context * ctx, struct ggml_tensor * a, enum ggml_sort_order order) {
    struct ggml_tensor * result = op_checked(ggml_new_tensor(ctx, GGML_TYPE_I32, GGML_MAX_DIMS, a->ne));

    const int32_t params[] = { (int32_t) order };
    set_op_params(result, params, sizeof(params));

    return op_finish(ctx, result, GGML_OP_ARGSORT, false, { a });
}

struct ggml_tensor * ggml_top_k(struct ggml_context * ctx, struct ggml_tensor * a, int k) {
    GGML_ASSERT(a->ne[0] >= k);

    struct ggml_tensor * sorted = ggml_argsort(ctx, a, GGML_SORT_ORDER_DESC);

    return ggml_view_4d(ctx, sorted, k, sorted->ne[1], sorted->ne[2], sorted->ne[3], sorted->nb[1], sorted->nb[2],
                        sorted->nb[3], 0);
}

// a: [C, W, H, 1]; result: [C, w, w, number of windows].
struct ggml_tensor * ggml_win_part(struct ggml_context * ctx, struct ggml_tensor * a, int w) {
    GGML_ASSERT(a->ne[3] == 1);
    GGML_ASSERT(a->type == GGML_TYPE_F32);
    op_refuse_grad({ a });

    // a zero window would divide by zero below
    GGML_ASSERT(w > 0);

    // W and H are padded up to multiples of w
    const int px  = (int) ((w - a->ne[1] % w) % w);
    const int py  = (int) ((w - a->ne[2] % w) % w);
    const int npx = (int) ((px + a->ne[1]) / w);
    const int npy = (int) ((py + a->ne[2]) / w);
    const int np  = npx * npy;

    struct ggml_tensor * result = op_checked(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, a->ne[0], w, w, np));

    const int32_t params[] = { npx, npy, w };
    set_op_params(result, params, sizeof(params));

    return op_finish(ctx, result, GGML_OP_WIN_PART, false, { a });
}

// a: windows [C, w, w, n] as made by ggml_win_part of a [C, w0, h0] picture.
struct ggml_tensor * ggml_win_unpart(struct ggml_context * ctx, struct ggml_tensor * a, int w0, int h0, int w) {
    GGML_ASSERT(a->type == GGML_TYPE_F32);
    op_refuse_grad({ a });

    // the kernel reads whole w x w windows of a at the positions w0, h0 and w
    // imply; they must all be there
    GGML_ASSERT(w > 0);
    GGML_ASSERT(a->ne[1] == w && a->ne[2] == w);
    const int64_t n_windows = ((int64_t) w0 + w - 1) / w * (((int64_t) h0 + w - 1) / w);
    GGML_ASSERT(n_windows <= a->ne[3]);

    struct ggml_tensor * result = op_checked(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, a->ne[0], w0, h0));

    const int32_t params[] = { w };
    set_op_params(result, params, sizeof(params));

    return op_finish(ctx, result, GGML_OP_WIN_UNPART, false, { a });
}

struct ggml_tensor * ggml_get_rel_pos(struct ggml_context * ctx, struct ggml_tensor * a, int qh, int kh) {
    GGML_ASSERT(qh == kh);
    GGML_ASSERT(2*MAX(qh, kh) - 1 == a->ne[1]);
    op_refuse_grad({ a });

    struct ggml_tensor * result = op_checked(ggml_new_tensor_3d(ctx, GGML_TYPE_F16, a->ne[0], kh, qh));

    return op_finish(ctx, result, GGML_OP_GET_REL_POS, false, { a });
}

struct ggml_tensor * ggml_add_rel_pos(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * pw,
                                      struct ggml_tensor * ph) {
    return add_rel_pos_impl(ctx, a, pw, ph, false);
}

struct ggml_tensor * ggml_add_rel_pos_inplace(struct ggml_context * ctx, struct ggml_tensor * a,
                                              struct ggml_tensor * pw, struct ggml_tensor * ph) {
    return add_rel_pos_impl(ctx, a, pw, ph, true);
}

} // extern "C"
