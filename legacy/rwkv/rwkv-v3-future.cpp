/*
 * Replays the graph builders' operations on shapes alone and sums what they would cost. Each step
 * adds to the counters of one shared rwkv_future_ctx and returns a shape that the next step takes
 * as input, so a call whose result is dropped still matters for its charge. The block functions
 * combine into two whole-graph walks, one for a single token and one for a sequence, both using
 * the same weight shapes for each layer. After a walk, context_size() and scratch_size() turn the
 * counters into bytes. A change to a real graph needs the same change here, or the totals no
 * longer describe it.
 */
#include "rwkv-v3-future.h"

namespace lantern_rwkv {

// The charges must cover what the v3 library spends.
static_assert(sizeof(struct ggml_v3_tensor) <= RWKV_TENSOR_RECORD_SIZE, "a v3 tensor record fits its charge");
static_assert(GGML_V3_MEM_ALIGN <= RWKV_CUSTOM_PARAMS_SIZE, "data is charged in whole alignment units");

namespace {

// Integer division drops the remainder after the bump: 100 to a multiple of 16 is 115 / 16 = 7,
// times 16 = 112. Exact multiples and 0 stay as they are, and to must not be 0.
uint64_t round_up(uint64_t n, uint64_t to) {
    return (n + to - 1) / to * to;
}

}  // namespace

// The product is formed in 64 bits before the division, so it has to fit there. Dividing last
// keeps partial blocks from being lost early.
uint64_t rwkv_future_tensor::size(enum ggml_v3_type type, uint64_t width, uint64_t height) {
    return width * height * ggml_v3_type_size(type) / ggml_v3_blck_size(type);
}

rwkv_future_tensor rwkv_future_ctx::declare(enum ggml_v3_type type, uint64_t width, uint64_t height) {
    return { type, width, height };
}

// The record goes to context memory in either case; use_scratch moves only the data. With 16-byte
// alignment an F32 tensor of 10 x 3 has 120 bytes of data, so it charges 368 to memory and 128 to
// scratch.
rwkv_future_tensor rwkv_future_ctx::alloc(enum ggml_v3_type type, uint64_t width, uint64_t height, bool use_scratch) {
    // Objects are only counted here; context_size() adds their header bytes at the end.
    objects += 1;
    memory += RWKV_TENSOR_RECORD_SIZE;
    const uint64_t data = round_up(rwkv_future_tensor::size(type, width, height), GGML_V3_MEM_ALIGN);
    (use_scratch ? scratch : memory) += data;
    return { type, width, height };
}

rwkv_future_tensor rwkv_future_ctx::dup(const rwkv_future_tensor & t) {
    return alloc(t.type, t.width, t.height);
}

rwkv_future_tensor rwkv_future_ctx::view(const rwkv_future_tensor & t) {
    objects += 1;
    memory += RWKV_TENSOR_RECORD_SIZE;
    return t;
}

// Two objects, because the parameter block is charged as a tensor of its own. An F32 input of 10 x
// 3 adds 2 * 368 + 16 = 752 to memory and, with 16-byte alignment, 128 to scratch.
rwkv_future_tensor rwkv_future_ctx::custom(const rwkv_future_tensor & t) {
    objects += 2;
    memory += 2 * RWKV_TENSOR_RECORD_SIZE + RWKV_CUSTOM_PARAMS_SIZE;
    scratch += round_up(rwkv_future_tensor::size(t.type, t.width, t.height), GGML_V3_MEM_ALIGN);
    return t;
}

// The result is flat, so a width larger than one row describes several rows at once. No scratch is
// charged, since the data belong to t.
rwkv_future_tensor rwkv_future_ctx::offset_view(const rwkv_future_tensor & t, uint64_t width) {
    objects += 2;
    memory += 2 * RWKV_TENSOR_RECORD_SIZE + RWKV_CUSTOM_PARAMS_SIZE;
    return { t.type, width, 1 };
}

void rwkv_future_ctx::set_1d_inplace() {
    objects += 2;
    memory += 2 * RWKV_TENSOR_RECORD_SIZE + RWKV_SET_1D_PARAMS_SIZE;
}

// One alloc with its data in scratch comes to 368 + 32 = 400 bytes plus the margin. Nothing is
// modified, so this can be asked at any point of a walk.
uint64_t rwkv_future_ctx::context_size() const {
    return memory + RWKV_OBJECT_HEADER_SIZE * objects + RWKV_CTX_MARGIN;
}

uint64_t rwkv_future_ctx::scratch_size() const {
    return scratch + RWKV_SCRATCH_MARGIN;
}

namespace {

// W · x: F32 [W's height, x's height].
rwkv_future_tensor mul_mat(rwkv_future_ctx & ctx, const rwkv_future_tensor & w, const rwkv_future_tensor & x) {
    // The result is F32 whatever the type of the weight. A weight 512 wide and 2048 high times an
    // x of 512 x 1 gives 2048 x 1.
    return ctx.alloc(GGML_V3_TYPE_F32, w.height, x.height);
}

// x × mix + x_prev × (1 - mix): two products, the complement, an in-place sum.
rwkv_future_tensor mix(rwkv_future_ctx & ctx, const rwkv_future_tensor & x, const rwkv_future_tensor & weight) {
    // In total five objects and 5 * 368 + 16 = 1856 bytes of memory. Scratch takes two tensors
    // shaped like x and one shaped like the weight, as the final sum reuses xk.
    const rwkv_future_tensor xk = ctx.dup(x);
    ctx.custom(weight);
    ctx.dup(x);
    return ctx.view(xk);
}

}  // namespace

rwkv_future_tensor rwkv_future_layer_norm(rwkv_future_ctx & ctx, const rwkv_future_tensor & x) {
    // This is the one step here with data of its own; the two views after it add records only.
    const rwkv_future_tensor normed = ctx.dup(x);
    ctx.view(normed);  // times the weight, in place
    return ctx.view(normed);  // plus the bias, in place
}

rwkv_future_tensor rwkv_future_carry_x(rwkv_future_ctx & ctx, const rwkv_future_tensor & weight,
                                       const rwkv_future_tensor & x, rwkv_future_tensor & x_prev) {
    // With a single row the previous row is the carry itself, so no shifted copy has to be built
    // and the charges below are left out.
    if (x.height == 1) {
        x_prev = x;
        return rwkv_future_layer_norm(ctx, x);
    }
    ctx.alloc(weight.type, x.width, x.height);  // the repeated weight
    ctx.alloc(weight.type, x.width, x.height);  // the repeated bias
    const rwkv_future_tensor normed = rwkv_future_layer_norm(ctx, x);
    x_prev = ctx.alloc(GGML_V3_TYPE_F32, x.width, x.height);
    ctx.set_1d_inplace();                        // the carry into row 0
    // For width 512 and height 4 this view spans 512 * 3 = 1536 elements, the first three rows.
    ctx.offset_view(normed, x.width * (x.height - 1));
    ctx.set_1d_inplace();                        // rows 0..n-2 into rows 1..n-1
    ctx.offset_view(normed, x.width);            // the new carry
    return normed;
}

void rwkv_future_att_rkv(rwkv_future_ctx & ctx, const rwkv_future_model & model, const rwkv_future_tensor & x,
                         rwkv_future_tensor & r, rwkv_future_tensor & k, rwkv_future_tensor & v) {
    // model.ln stands in for three different mix weights, which works because only the shape
    // enters the charge.
    const rwkv_future_tensor xk = mix(ctx, x, model.ln);
    const rwkv_future_tensor xv = mix(ctx, x, model.ln);
    const rwkv_future_tensor xr = mix(ctx, x, model.ln);
    r = ctx.custom(mul_mat(ctx, model.att_receptance, xr));
    k = mul_mat(ctx, model.att_key, xk);
    v = mul_mat(ctx, model.att_value, xv);
}

rwkv_future_tensor rwkv_future_att_wkv(rwkv_future_ctx & ctx, const rwkv_future_tensor & time_first,
                                       const rwkv_future_tensor & k, const rwkv_future_tensor & v) {
    // The two halves of the step charge alike: a sum, the maximum, two
    // exponentials of differences, then the two accumulators (two products
    // summed in place, one product plus e2 in place).
    rwkv_future_tensor out;
    // Each half adds 14 objects and nine data buffers. With the final division the function comes
    // to 29 objects and 19 buffers.
    for (int half = 0; half < 2; half++) {
        const rwkv_future_tensor ww = ctx.dup(half == 0 ? time_first : k);
        const rwkv_future_tensor q = ctx.custom(ww);
        ctx.custom(ctx.dup(q));
        ctx.custom(ctx.dup(ww));
        const rwkv_future_tensor accumulated = ctx.view(ctx.dup(v));
        ctx.dup(v);
        if (half == 0) {
            // Only the shape is kept, and it is the shape of v; the second half would give the
            // same.
            out = accumulated;  // a
        }
        ctx.view(ctx.dup(v));
    }
    return ctx.dup(out);  // a / b
}

rwkv_future_tensor rwkv_future_att(rwkv_future_ctx & ctx, const rwkv_future_model & model,
                                   const rwkv_future_tensor & x) {
    rwkv_future_tensor x_prev, r, k, v;
    const rwkv_future_tensor normed = rwkv_future_carry_x(ctx, model.ln, x, x_prev);
    rwkv_future_att_rkv(ctx, model, normed, r, k, v);
    const rwkv_future_tensor wkv = rwkv_future_att_wkv(ctx, model.ln, k, v);
    return mul_mat(ctx, model.att_output, ctx.dup(wkv));
}

rwkv_future_tensor rwkv_future_ffn(rwkv_future_ctx & ctx, const rwkv_future_model & model,
                                   const rwkv_future_tensor & x, bool shift) {
    rwkv_future_tensor x_prev;
    // Without the shift x is used as it stands, so neither the carry nor its layer norm is
    // charged.
    const rwkv_future_tensor normed = shift ? rwkv_future_carry_x(ctx, model.ln, x, x_prev) : x;
    const rwkv_future_tensor xk = mix(ctx, normed, model.ln);
    const rwkv_future_tensor xr = mix(ctx, normed, model.ln);
    const rwkv_future_tensor r = ctx.custom(mul_mat(ctx, model.ffn_receptance, xr));
    const rwkv_future_tensor k = mul_mat(ctx, model.ffn_key, xk);
    ctx.view(ctx.view(k));  // relu and square in place
    // The product's description is dropped, but its record and data have been charged by the call.
    mul_mat(ctx, model.ffn_value, k);
    return ctx.view(r);  // times r, in place
}

rwkv_future_tensor rwkv_future_graph_work(rwkv_future_ctx & ctx, enum ggml_v3_type type, uint64_t height,
                                          uint64_t n_threads, uint64_t sequence_len) {
    // Any weight type other than F32, quantized ones included, is charged with F16 rows.
    const enum ggml_v3_type row_type = type == GGML_V3_TYPE_F32 ? GGML_V3_TYPE_F32 : GGML_V3_TYPE_F16;
    // Each thread gets its own rows, plus 64 bytes for each thread after the first. For F32,
    // height 2048, four threads and one token that is 4 * 8192 + 64 * 3 = 32960 bytes. n_threads
    // must be at least 1, as the subtraction is unsigned.
    const uint64_t size =
        n_threads * rwkv_future_tensor::size(row_type, height, sequence_len) + 64 * (n_threads - 1);
    // An I8 element is one byte, so the width is the byte count itself.
    return ctx.alloc(GGML_V3_TYPE_I8, size, 1);
}

void rwkv_future_serial_graph(rwkv_future_ctx & ctx, const rwkv_future_model & model, uint64_t n_threads) {
    // Scratch is turned off for this one tensor, so the token's data are charged to context
    // memory.
    const rwkv_future_tensor tokens = ctx.alloc(GGML_V3_TYPE_I32, 1, 1, false);
    rwkv_future_tensor x = ctx.alloc(GGML_V3_TYPE_F32, model.emb.width, tokens.width);
    x = rwkv_future_layer_norm(ctx, x);
    // x is not reassigned, because a layer returns the shape it was given and the charges depend
    // on nothing else.
    for (uint32_t i = 0; i < model.n_layer; i++) {
        ctx.view(rwkv_future_att(ctx, model, x));
        rwkv_future_ffn(ctx, model, x);
        for (int j = 0; j < 6; j++) {
            ctx.view(x);  // the add and the five state copies
        }
    }
    rwkv_future_layer_norm(ctx, x);
    // Charged once for the graph, not once per layer, with ffn_key setting its size.
    rwkv_future_graph_work(ctx, model.ffn_key.type, model.ffn_key.height, n_threads, 1);
    ctx.view(mul_mat(ctx, model.head, x));
}

void rwkv_future_sequence_graph(rwkv_future_ctx & ctx, const rwkv_future_model & model, uint64_t sequence_len) {
    const rwkv_future_tensor tokens = ctx.alloc(GGML_V3_TYPE_I32, sequence_len, 1);
    rwkv_future_tensor x = ctx.alloc(GGML_V3_TYPE_F32, model.emb.width, tokens.width);
    // These two stand for the weight and bias repeated over the rows, as in rwkv_future_carry_x,
    // but are charged for a sequence of one token too.
    ctx.alloc(model.ln.type, x.width, x.height);
    ctx.alloc(model.ln.type, x.width, x.height);
    x = rwkv_future_layer_norm(ctx, x);
    for (uint32_t i = 0; i < model.n_layer; i++) {
        rwkv_future_tensor x_prev, r, k, v;
        const rwkv_future_tensor normed = rwkv_future_carry_x(ctx, model.ln, x, x_prev);
        rwkv_future_att_rkv(ctx, model, normed, r, k, v);
        // Three one-row views, the 29 objects of the step and one more view make 36 objects per
        // token, so 64 tokens add 2304 objects in each layer. Long sequences grow the context
        // mainly through this loop.
        for (uint64_t t = 0; t < sequence_len; t++) {
            const rwkv_future_tensor kt = ctx.offset_view(k, k.width);
            const rwkv_future_tensor vt = ctx.offset_view(v, v.width);
            ctx.offset_view(x_prev, x_prev.width);
            ctx.view(rwkv_future_att_wkv(ctx, model.ln, kt, vt));
        }
        ctx.view(mul_mat(ctx, model.att_output, ctx.dup(r)));
        rwkv_future_ffn(ctx, model, x);
        for (int j = 0; j < 6; j++) {
            ctx.view(x);
        }
    }
    // From here on a single row is charged, so the head's result covers the last token alone,
    // however long the sequence is.
    const rwkv_future_tensor last = ctx.offset_view(x, x.width);
    rwkv_future_layer_norm(ctx, last);
    // One thread is assumed, but the area holds a row for each token: F16 with height 2048 and 64
    // tokens takes 2048 * 64 * 2 = 262144 bytes.
    rwkv_future_graph_work(ctx, model.ffn_key.type, model.ffn_key.height, 1, sequence_len);
    ctx.view(mul_mat(ctx, model.head, last));
}

}  // namespace lantern_rwkv
