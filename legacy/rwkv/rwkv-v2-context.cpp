// The second-generation context: the one-token graph built at load and the
// evaluation of one token against the caller's state.

#include <string.h>

#include <new>

#include "ggml-guard.h"
#include "rwkv-graph-shared.h"
#include "rwkv-v2.h"
#include "rwkv.h"

using namespace lantern_rwkv;

rwkv_v2_context::~rwkv_v2_context() {
    if (ctx != nullptr) {
        ggml_v2_free(ctx);
    }
}

namespace {

// The element-wise operations take the row kernels of the third-generation
// graphs: the same single-precision formulas.
struct ggml_v2_tensor * v2_exp(struct ggml_v2_context * ctx, struct ggml_v2_tensor * x) {
    return ggml_v2_map_unary_f32(ctx, x, rwkv_exp_impl);
}

struct ggml_v2_tensor * v2_1_minus_x(struct ggml_v2_context * ctx, struct ggml_v2_tensor * x) {
    return ggml_v2_map_unary_f32(ctx, x, rwkv_1_minus_x_impl);
}

struct ggml_v2_tensor * v2_sigmoid(struct ggml_v2_context * ctx, struct ggml_v2_tensor * x) {
    return ggml_v2_map_unary_f32(ctx, x, rwkv_sigmoid_impl);
}

struct ggml_v2_tensor * v2_max(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b) {
    return ggml_v2_map_binary_f32(ctx, a, b, rwkv_max_impl);
}

struct ggml_v2_tensor * v2_layer_norm(struct ggml_v2_context * ctx, struct ggml_v2_tensor * x,
                                      struct ggml_v2_tensor * weight, struct ggml_v2_tensor * bias) {
    return ggml_v2_add(ctx, ggml_v2_mul(ctx, ggml_v2_norm(ctx, x), weight), bias);
}

struct ggml_v2_tensor * v2_mix(struct ggml_v2_context * ctx, struct ggml_v2_tensor * x, struct ggml_v2_tensor * x_prev,
                               struct ggml_v2_tensor * mix) {
    // Blends the current input with the previous token's: x = 2, x_prev = 4 and mix = 0.25 give
    // 0.5 + 3 = 3.5.
    return ggml_v2_add(ctx, ggml_v2_mul(ctx, x, mix), ggml_v2_mul(ctx, x_prev, v2_1_minus_x(ctx, mix)));
}

// Runs once per context. The graph is kept, and each evaluation merely rewrites the data of
// token_index and state before computing it again.
void build_graph(rwkv_v2_context & c, uint32_t n_threads) {
    struct ggml_v2_context * ctx = c.ctx;
    const rwkv_v2_model & m = c.model;
    const int64_t E = m.n_embed;
    c.token_index = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_I32, 1);
    c.state = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, (int64_t) RWKV_STATE_PARTS * m.n_layer * E);
    auto part = [&](int32_t layer, size_t p) {
        // A view into the state tensor, not a copy, so it sees what eval puts there. With E = 4,
        // part 3 of layer 2 starts at float (5 * 2 + 3) * 4 = 52, byte 208.
        return ggml_v2_view_1d(ctx, c.state, E, (RWKV_STATE_PARTS * layer + p) * E * sizeof(float));
    };
    c.state_parts.assign(RWKV_STATE_PARTS * m.n_layer, nullptr);

    struct ggml_v2_tensor * x = v2_layer_norm(ctx, ggml_v2_get_rows(ctx, m.emb, c.token_index), m.ln0_weight, m.ln0_bias);
    for (int32_t i = 0; i < m.n_layer; i++) {
        const rwkv_v2_layer & l = m.layers[i];
        // New state parts are stored in the same order as part() reads them, so the output of one
        // call can be the input of the next.
        struct ggml_v2_tensor ** out = &c.state_parts[RWKV_STATE_PARTS * i];

        // Time mixing.
        struct ggml_v2_tensor * x0 = v2_layer_norm(ctx, x, l.ln1_weight, l.ln1_bias);
        struct ggml_v2_tensor * xp = part(i, 1);
        struct ggml_v2_tensor * xk = v2_mix(ctx, x0, xp, l.att_time_mix_k);
        struct ggml_v2_tensor * xv = v2_mix(ctx, x0, xp, l.att_time_mix_v);
        struct ggml_v2_tensor * xr = v2_mix(ctx, x0, xp, l.att_time_mix_r);
        // The normalized input becomes the previous input of the next token.
        out[1] = x0;
        struct ggml_v2_tensor * r = v2_sigmoid(ctx, ggml_v2_mul_mat(ctx, l.att_receptance, xr));
        struct ggml_v2_tensor * k = ggml_v2_mul_mat(ctx, l.att_key, xk);
        struct ggml_v2_tensor * v = ggml_v2_mul_mat(ctx, l.att_value, xv);
        struct ggml_v2_tensor * aa = part(i, 2);
        struct ggml_v2_tensor * bb = part(i, 3);
        struct ggml_v2_tensor * pp = part(i, 4);
        struct ggml_v2_tensor * ww = ggml_v2_add(ctx, l.att_time_first, k);
        // The larger exponent is subtracted before exp, so neither result exceeds 1. With pp = 100
        // and ww = 98, e1 is 1 and e2 about 0.135, whereas exp(100) would overflow a float. The
        // common factor cancels in the division a / b.
        struct ggml_v2_tensor * qq = v2_max(ctx, pp, ww);
        struct ggml_v2_tensor * e1 = v2_exp(ctx, ggml_v2_sub(ctx, pp, qq));
        struct ggml_v2_tensor * e2 = v2_exp(ctx, ggml_v2_sub(ctx, ww, qq));
        struct ggml_v2_tensor * a = ggml_v2_add(ctx, ggml_v2_mul(ctx, e1, aa), ggml_v2_mul(ctx, e2, v));
        struct ggml_v2_tensor * b = ggml_v2_add(ctx, ggml_v2_mul(ctx, e1, bb), e2);
        struct ggml_v2_tensor * wkv = ggml_v2_div(ctx, a, b);
        // The second round computes the state to keep. It decays the old maximum and compares it
        // with the plain key, without the time_first bonus that counted for the current output.
        ww = ggml_v2_add(ctx, pp, l.att_time_decay);
        qq = v2_max(ctx, ww, k);
        e1 = v2_exp(ctx, ggml_v2_sub(ctx, ww, qq));
        e2 = v2_exp(ctx, ggml_v2_sub(ctx, k, qq));
        out[2] = ggml_v2_add(ctx, ggml_v2_mul(ctx, e1, aa), ggml_v2_mul(ctx, e2, v));
        out[3] = ggml_v2_add(ctx, ggml_v2_mul(ctx, e1, bb), e2);
        // The two sums above are scaled down by exp(qq), so they mean nothing without this value
        // and must be saved together with it.
        out[4] = qq;
        x = ggml_v2_add(ctx, x, ggml_v2_mul_mat(ctx, l.att_output, ggml_v2_mul(ctx, r, wkv)));

        // Channel mixing.
        x0 = v2_layer_norm(ctx, x, l.ln2_weight, l.ln2_bias);
        // Channel mixing keeps its previous input in part 0, apart from part 1 of time mixing,
        // because the two normalize different values.
        xp = part(i, 0);
        xk = v2_mix(ctx, x0, xp, l.ffn_time_mix_k);
        xr = v2_mix(ctx, x0, xp, l.ffn_time_mix_r);
        out[0] = x0;
        r = v2_sigmoid(ctx, ggml_v2_mul_mat(ctx, l.ffn_receptance, xr));
        // Negative values become 0 and the rest are squared: -3 gives 0 and 2 gives 4.
        k = ggml_v2_sqr(ctx, ggml_v2_relu(ctx, ggml_v2_mul_mat(ctx, l.ffn_key, xk)));
        x = ggml_v2_add(ctx, x, ggml_v2_mul(ctx, r, ggml_v2_mul_mat(ctx, l.ffn_value, k)));
    }
    c.logits = ggml_v2_mul_mat(ctx, m.head, v2_layer_norm(ctx, x, m.ln_out_weight, m.ln_out_bias));

    c.graph.reset(new ggml_v2_cgraph(ggml_v2_build_forward(c.logits)));
    // The new sums and maxima do not feed the logits, so a graph built from the logits alone would
    // leave them uncomputed.
    for (struct ggml_v2_tensor * p : c.state_parts) {
        ggml_v2_build_forward_expand(c.graph.get(), p);
    }
    c.graph->n_threads = (int) n_threads;
}

rwkv_v2_context * init_from_file(const char * file_path, uint32_t n_threads) {
    std::unique_ptr<rwkv_v2_context> c(new rwkv_v2_context);
    // On failure the unique_ptr destroys the half-built context, whose destructor frees the ggml
    // context if one was already made.
    if (!rwkv_v2_load_model(file_path, c->model, c->ctx)) {
        return nullptr;
    }
    build_graph(*c, n_threads > 0 ? n_threads : 1);
    return c.release();
}

bool eval(rwkv_v2_context * ctx, int32_t token, const float * state_in, float * state_out, float * logits_out) {
    RWKV_V2_ENSURE(false, state_out != NULL, "state_out != NULL", "state_out is NULL");
    RWKV_V2_ENSURE(false, logits_out != NULL, "logits_out != NULL", "logits_out is NULL");
    const int32_t n_vocab = ctx->model.n_vocab;
    // Checked before anything is written, because the token selects a row of the embedding matrix.
    RWKV_V2_ENSURE(false, token >= 0 && token < n_vocab, "token >= 0 && token < n_vocab",
                   "Token is out of range 0..%d", n_vocab - 1);
    ggml_v2_set_i32_1d(ctx->token_index, 0, token);
    const size_t n_embed = (size_t) ctx->model.n_embed;
    float * state = (float *) ctx->state->data;
    if (state_in != nullptr) {
        // The input is copied in full before the output is written, so state_in and state_out may
        // be the same buffer.
        memcpy(state, state_in, ggml_v2_nbytes(ctx->state));
    } else {
        for (int32_t i = 0; i < ctx->model.n_layer; i++) {
            float * layer = state + (size_t) i * RWKV_STATE_PARTS * n_embed;
            memset(layer, 0, (RWKV_STATE_PARTS - 1) * n_embed * sizeof(float));
            for (size_t j = 0; j < n_embed; j++) {
                // Starting the maximum at -1e30 makes the old state's weight exp(-1e30 - qq),
                // which is 0, so the first token's average is made of its own value alone.
                layer[(RWKV_STATE_PARTS - 1) * n_embed + j] = RWKV_STATE_MAX_INIT;
            }
        }
    }
    ggml_v2_graph_compute(ctx->ctx, ctx->graph.get());
    // The new state goes to the caller and not back into ctx->state, so one context can serve
    // several sequences in turn. Calls on the same context must not overlap, as they share its
    // tensors.
    for (size_t i = 0; i < ctx->state_parts.size(); i++) {
        memcpy(state_out + i * n_embed, ctx->state_parts[i]->data, n_embed * sizeof(float));
    }
    memcpy(logits_out, ctx->logits->data, (size_t) n_vocab * sizeof(float));
    return true;
}

// Nothing thrown crosses into a C host.
template <typename R, typename F> R guard(const char * function, R fallback, F && body) noexcept {
    // The first argument is what the caller gets when body throws: a null context from loading,
    // false from evaluation.
    return ggml_guard(fallback,
                      [function](const char * what) {
                          rwkv_v2_fail(__FILE__, __LINE__, function, "%s: %s", function, what);
                      },
                      body);
}

}  // namespace

extern "C" {

struct rwkv_v2_context * rwkv_v2_init_from_file(const char * file_path, uint32_t n_threads) {
    return guard(__func__, (rwkv_v2_context *) nullptr, [&] { return init_from_file(file_path, n_threads); });
}

bool rwkv_v2_eval(struct rwkv_v2_context * ctx, int32_t token, const float * state_in, float * state_out,
                  float * logits_out) {
    return guard(__func__, false, [&] { return eval(ctx, token, state_in, state_out, logits_out); });
}

void rwkv_v2_free(struct rwkv_v2_context * ctx) {
    delete ctx;
}

uint32_t rwkv_v2_get_state_buffer_element_count(const struct rwkv_v2_context * ctx) {
    // Counts floats, not bytes: 24 layers of 1024 give 24 * 1024 * 5 = 122880. Both state buffers
    // passed to rwkv_v2_eval need this many.
    return (uint32_t) (ctx->model.n_layer * ctx->model.n_embed * RWKV_STATE_PARTS);
}

uint32_t rwkv_v2_get_logits_buffer_element_count(const struct rwkv_v2_context * ctx) {
    return (uint32_t) ctx->model.n_vocab;
}

}  // extern "C"
