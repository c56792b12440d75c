/*
 * Records the tensor operations that run an RWKV model over one token or a run of tokens; the
 * arithmetic happens later, when the caller computes the graph. Both builders embed the tokens,
 * let each layer add its time mixing and channel mixing to the running x, copy the layer's new
 * state out, and end with the head. Several helpers take tensor pointers by reference and rebind
 * them to new nodes, so the order of the calls decides which version of a value is read. Many
 * steps write in place, so the order in which nodes enter the graph matters as well.
 */
#include "rwkv-v3-graph.h"

namespace lantern_rwkv {

// Like the other element-wise helpers, this only records a callback that runs when the graph is
// computed. The f32 maps accept F32 tensors only, so a quantized tensor must not reach them.
struct ggml_v3_tensor * rwkv_exp(struct ggml_v3_context * ctx, struct ggml_v3_tensor * x) {
    return ggml_v3_map_unary_f32(ctx, x, rwkv_exp_impl);
}

struct ggml_v3_tensor * rwkv_1_minus_x(struct ggml_v3_context * ctx, struct ggml_v3_tensor * x) {
    return ggml_v3_map_unary_f32(ctx, x, rwkv_1_minus_x_impl);
}

struct ggml_v3_tensor * rwkv_sigmoid(struct ggml_v3_context * ctx, struct ggml_v3_tensor * x) {
    return ggml_v3_map_unary_f32(ctx, x, rwkv_sigmoid_impl);
}

struct ggml_v3_tensor * rwkv_max(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b) {
    return ggml_v3_map_binary_f32(ctx, a, b, rwkv_max_impl);
}

// The norm runs along ne[0], so each token's row is normalized on its own. For several rows the
// callers here pass weight and bias already repeated to the shape of x.
struct ggml_v3_tensor * rwkv_layer_norm(struct ggml_v3_context * ctx, struct ggml_v3_tensor * x,
                                        struct ggml_v3_tensor * weight, struct ggml_v3_tensor * bias) {
    // The weight and bias are applied in place to the normalized copy.
    return ggml_v3_add_inplace(ctx, ggml_v3_mul_inplace(ctx, ggml_v3_norm(ctx, x, 1e-5f), weight), bias);
}

namespace {

// The token shift: x becomes its layer norm, x_prev the previous token's
// normalized input for every row (the carry for row 0), and the carry the
// last row.
void carry_x(struct ggml_v3_context * ctx, struct ggml_v3_tensor * weight, struct ggml_v3_tensor * bias,
             struct ggml_v3_tensor *& x, struct ggml_v3_tensor *& x_prev, struct ggml_v3_tensor *& carry) {
    const int64_t n_embed = x->ne[0];
    const int64_t n = x->ne[1];
    // A single row needs no shifting buffer: x_prev is the incoming carry tensor itself, and the
    // normalized row becomes the new carry.
    if (n == 1) {
        x = rwkv_layer_norm(ctx, x, weight, bias);
        x_prev = carry;
        carry = x;
        return;
    }
    x = rwkv_layer_norm(ctx, x, ggml_v3_repeat(ctx, weight, x), ggml_v3_repeat(ctx, bias, x));
    // With n = 3 and normalized rows x0, x1, x2, x_prev ends up as carry, x0, x1 and the new carry
    // is x2. x_prev is rebound to the result of each set, so that a later reader of it pulls both
    // writes into the graph.
    x_prev = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, n_embed, n);
    x_prev = ggml_v3_set_1d_inplace(ctx, x_prev, carry, 0);
    x_prev = ggml_v3_set_1d_inplace(ctx, x_prev, ggml_v3_view_1d(ctx, x, n_embed * (n - 1), 0),
                                    n_embed * sizeof(float));
    carry = ggml_v3_view_1d(ctx, x, n_embed, (n - 1) * n_embed * sizeof(float));
}

// Blends each value with the previous token's as x * w + x_prev * (1 - w): w = 0.75, x = 4 and
// x_prev = 2 give 3 + 0.5 = 3.5. The weight is a single row, which the multiplications repeat over
// all rows of x.
struct ggml_v3_tensor * mix(struct ggml_v3_context * ctx, struct ggml_v3_tensor * x, struct ggml_v3_tensor * x_prev,
                            struct ggml_v3_tensor * weight) {
    return ggml_v3_add_inplace(ctx, ggml_v3_mul(ctx, x, weight),
                               ggml_v3_mul(ctx, x_prev, rwkv_1_minus_x(ctx, weight)));
}

// r passes through the sigmoid and is a gate between 0 and 1. k stays raw because att_wkv uses it
// as an exponent. For a sequence all three have one row per token.
void att_rkv(struct ggml_v3_context * ctx, const rwkv_layer & layer, struct ggml_v3_tensor * x,
             struct ggml_v3_tensor * x_prev, struct ggml_v3_tensor *& r, struct ggml_v3_tensor *& k,
             struct ggml_v3_tensor *& v) {
    struct ggml_v3_tensor * xk = mix(ctx, x, x_prev, layer.att_time_mix_k);
    struct ggml_v3_tensor * xv = mix(ctx, x, x_prev, layer.att_time_mix_v);
    struct ggml_v3_tensor * xr = mix(ctx, x, x_prev, layer.att_time_mix_r);
    r = rwkv_sigmoid(ctx, ggml_v3_mul_mat(ctx, layer.att_receptance, xr));
    k = ggml_v3_mul_mat(ctx, layer.att_key, xk);
    v = ggml_v3_mul_mat(ctx, layer.att_value, xv);
}

// One WKV step with every exponent kept at or below 0 by the running
// maximum; replaces the three accumulators.
struct ggml_v3_tensor * att_wkv(struct ggml_v3_context * ctx, struct ggml_v3_tensor * time_first,
                                struct ggml_v3_tensor * time_decay, struct ggml_v3_tensor * k,
                                struct ggml_v3_tensor * v, struct ggml_v3_tensor *& num,
                                struct ggml_v3_tensor *& den, struct ggml_v3_tensor *& max) {
    // The output half. num and den are stored scaled down by exp(max), so both sides are brought
    // to the common maximum q before adding: max = 2 and ww = 5 give q = 5, e1 = exp(-3) and e2 =
    // 1. On a fresh state, where max is -1e30, e1 is 0 and the result is simply v. The products go
    // to new tensors since the second half still reads the old num and den.
    struct ggml_v3_tensor * ww = ggml_v3_add(ctx, time_first, k);
    struct ggml_v3_tensor * q = rwkv_max(ctx, max, ww);
    struct ggml_v3_tensor * e1 = rwkv_exp(ctx, ggml_v3_sub(ctx, max, q));
    struct ggml_v3_tensor * e2 = rwkv_exp(ctx, ggml_v3_sub(ctx, ww, q));
    struct ggml_v3_tensor * a = ggml_v3_add_inplace(ctx, ggml_v3_mul(ctx, e1, num), ggml_v3_mul(ctx, e2, v));
    struct ggml_v3_tensor * b = ggml_v3_add_inplace(ctx, ggml_v3_mul(ctx, e1, den), e2);

    // The update half: the old maximum is decayed, then the current token joins without
    // time_first. With max = 2, time_decay = -0.5 and k = 3, ww is 1.5, q is 3, e1 is exp(-1.5)
    // and e2 is 1. max may be replaced only at the end, because it is the scale of the old num and
    // den.
    ww = ggml_v3_add(ctx, max, time_decay);
    q = rwkv_max(ctx, ww, k);
    e1 = rwkv_exp(ctx, ggml_v3_sub(ctx, ww, q));
    e2 = rwkv_exp(ctx, ggml_v3_sub(ctx, k, q));
    num = ggml_v3_add_inplace(ctx, ggml_v3_mul(ctx, e1, num), ggml_v3_mul(ctx, e2, v));
    den = ggml_v3_add_inplace(ctx, ggml_v3_mul(ctx, e1, den), e2);
    max = q;
    return ggml_v3_div(ctx, a, b);
}

// x is passed by value, so carry_x rebinds only the local pointer and the caller keeps the
// unnormalized x for its residual add.
struct ggml_v3_tensor * att(struct ggml_v3_context * ctx, struct ggml_v3_tensor * x, const rwkv_layer & layer,
                            rwkv_layer_state & state) {
    struct ggml_v3_tensor * x_prev;
    carry_x(ctx, layer.ln1_weight, layer.ln1_bias, x, x_prev, state.att_shift);
    struct ggml_v3_tensor *r, *k, *v;
    att_rkv(ctx, layer, x, x_prev, r, k, v);
    struct ggml_v3_tensor * wkv = att_wkv(ctx, layer.att_time_first, layer.att_time_decay, k, v, state.att_num,
                                          state.att_den, state.att_max);
    return ggml_v3_mul_mat(ctx, layer.att_output, ggml_v3_mul(ctx, r, wkv));
}

struct ggml_v3_tensor * ffn(struct ggml_v3_context * ctx, struct ggml_v3_tensor * x, const rwkv_layer & layer,
                            rwkv_layer_state & state) {
    struct ggml_v3_tensor * x_prev;
    carry_x(ctx, layer.ln2_weight, layer.ln2_bias, x, x_prev, state.ffn_shift);
    struct ggml_v3_tensor * xk = mix(ctx, x, x_prev, layer.ffn_time_mix_k);
    struct ggml_v3_tensor * xr = mix(ctx, x, x_prev, layer.ffn_time_mix_r);
    struct ggml_v3_tensor * r = rwkv_sigmoid(ctx, ggml_v3_mul_mat(ctx, layer.ffn_receptance, xr));
    // Negative values become 0 and the others are squared: -2 gives 0, 3 gives 9. Working in place
    // is fine because the matrix product is a new tensor that nothing else reads.
    struct ggml_v3_tensor * k =
        ggml_v3_sqr_inplace(ctx, ggml_v3_relu_inplace(ctx, ggml_v3_mul_mat(ctx, layer.ffn_key, xk)));
    return ggml_v3_mul_inplace(ctx, r, ggml_v3_mul_mat(ctx, layer.ffn_value, k));
}

// The state behind `from` and `to` must not share memory. The copy of ffn_shift enters the graph
// before the layer's channel mixing, which still has to read the old ffn_shift.
void copy_state(struct ggml_v3_context * ctx, struct ggml_v3_cgraph * graph, const rwkv_layer_state & from,
                const rwkv_layer_state & to) {
    ggml_v3_build_forward_expand(graph, ggml_v3_cpy(ctx, from.ffn_shift, to.ffn_shift));
    ggml_v3_build_forward_expand(graph, ggml_v3_cpy(ctx, from.att_shift, to.att_shift));
    ggml_v3_build_forward_expand(graph, ggml_v3_cpy(ctx, from.att_num, to.att_num));
    ggml_v3_build_forward_expand(graph, ggml_v3_cpy(ctx, from.att_den, to.att_den));
    ggml_v3_build_forward_expand(graph, ggml_v3_cpy(ctx, from.att_max, to.att_max));
}

void record_counts(const struct ggml_v3_cgraph * graph, size_t * nodes, size_t * leafs) {
    *nodes = (size_t) graph->n_nodes;
    *leafs = (size_t) graph->n_leafs;
}

}  // namespace

bool rwkv_build_serial_graph(struct ggml_v3_context * ctx, const rwkv_model & model, struct ggml_v3_tensor * tokens,
                             const rwkv_layer_state * inputs, const rwkv_layer_state * outputs,
                             struct ggml_v3_tensor * logits, struct ggml_v3_cgraph * graph,
                             size_t * pre_logits_nodes, size_t * pre_logits_leafs, size_t * post_logits_nodes,
                             size_t * post_logits_leafs) {
    struct ggml_v3_tensor * x = ggml_v3_get_rows(ctx, model.emb, tokens);
    x = rwkv_layer_norm(ctx, x, model.ln0_weight, model.ln0_bias);
    // The per-layer node constant in the header counts the operations of one pass plus the views
    // of the state. An operation added here must be added there too, since the loader limits
    // n_layer by it.
    for (uint32_t i = 0; i < model.header.n_layer; i++) {
        const rwkv_layer & layer = model.layers[i];
        rwkv_layer_state state = inputs[i];
        // The in-place add overwrites the old x, but only after the attention branch, its other
        // operand, has read it.
        x = ggml_v3_add_inplace(ctx, x, att(ctx, x, layer, state));
        x = ggml_v3_add_inplace(ctx, x, ffn(ctx, x, layer, state));
        copy_state(ctx, graph, state, outputs[i]);
    }
    // Up to here only the state copies and what they depend on are in the graph. The last layer's
    // channel mixing is still absent, as no state needs it, so the first counts mark the part that
    // suffices for advancing the state without logits.
    record_counts(graph, pre_logits_nodes, pre_logits_leafs);
    x = rwkv_layer_norm(ctx, x, model.ln_out_weight, model.ln_out_bias);
    ggml_v3_build_forward_expand(graph, ggml_v3_cpy(ctx, ggml_v3_mul_mat(ctx, model.head, x), logits));
    record_counts(graph, post_logits_nodes, post_logits_leafs);
    return true;
}

bool rwkv_build_sequence_graph(struct ggml_v3_context * ctx, const rwkv_model & model,
                               struct ggml_v3_tensor * tokens, const rwkv_layer_state * inputs,
                               const rwkv_layer_state * outputs, struct ggml_v3_tensor * logits,
                               struct ggml_v3_cgraph * graph, size_t * pre_logits_nodes, size_t * pre_logits_leafs,
                               size_t * post_logits_nodes, size_t * post_logits_leafs) {
    const int64_t n_embed = model.header.n_embed;
    const int64_t n = tokens->ne[0];
    struct ggml_v3_tensor * x = ggml_v3_get_rows(ctx, model.emb, tokens);
    x = rwkv_layer_norm(ctx, x, ggml_v3_repeat(ctx, model.ln0_weight, x), ggml_v3_repeat(ctx, model.ln0_bias, x));
    for (uint32_t i = 0; i < model.header.n_layer; i++) {
        const rwkv_layer & layer = model.layers[i];
        rwkv_layer_state state = inputs[i];

        // carry_x replaces its argument with the normalized tensor, so a second pointer keeps x
        // for the residual add below.
        struct ggml_v3_tensor * xa = x;
        struct ggml_v3_tensor * x_prev;
        carry_x(ctx, layer.ln1_weight, layer.ln1_bias, xa, x_prev, state.att_shift);
        struct ggml_v3_tensor *r, *k, *v;
        att_rkv(ctx, layer, xa, x_prev, r, k, v);
        // r reads x_prev before the WKV outputs overwrite its rows.
        ggml_v3_build_forward_expand(graph, r);
        // The recurrence cannot run over all rows at once: each step rebinds att_num, att_den and
        // att_max, and the next token's step builds on those nodes.
        for (int64_t t = 0; t < n; t++) {
            const size_t offset = t * n_embed * sizeof(float);
            struct ggml_v3_tensor * kt = ggml_v3_view_1d(ctx, k, n_embed, offset);
            struct ggml_v3_tensor * vt = ggml_v3_view_1d(ctx, v, n_embed, offset);
            struct ggml_v3_tensor * dt = ggml_v3_view_1d(ctx, x_prev, n_embed, offset);
            struct ggml_v3_tensor * wkv = att_wkv(ctx, layer.att_time_first, layer.att_time_decay, kt, vt,
                                                  state.att_num, state.att_den, state.att_max);
            // Row t of x_prev is reused to hold the WKV result of token t. Expanding the first
            // copy brings the whole of k and v into the graph ahead of it, so their reads of
            // x_prev come before any overwrite.
            ggml_v3_build_forward_expand(graph, ggml_v3_cpy(ctx, wkv, dt));
        }
        // x_prev now holds the WKV rows, not the shifted input. No graph edge links this read to
        // the copies above; it is correct only because they were expanded first.
        x = ggml_v3_add_inplace(ctx, x, ggml_v3_mul_mat(ctx, layer.att_output, ggml_v3_mul(ctx, r, x_prev)));
        x = ggml_v3_add_inplace(ctx, x, ffn(ctx, x, layer, state));
        copy_state(ctx, graph, state, outputs[i]);
    }
    record_counts(graph, pre_logits_nodes, pre_logits_leafs);
    // Logits are produced for the last token only. With n = 4 and n_embed = 8 its row starts at 3
    // * 8 * 4 = 96 bytes.
    struct ggml_v3_tensor * last = ggml_v3_view_1d(ctx, x, n_embed, (n - 1) * n_embed * sizeof(float));
    last = rwkv_layer_norm(ctx, last, model.ln_out_weight, model.ln_out_bias);
    ggml_v3_build_forward_expand(graph, ggml_v3_cpy(ctx, ggml_v3_mul_mat(ctx, model.head, last), logits));
    record_counts(graph, post_logits_nodes, post_logits_leafs);
    return true;
}

}  // namespace lantern_rwkv
