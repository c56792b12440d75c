// The graph of the state-space model mamba: per layer a causal convolution
// and a selective scan whose per-sequence states live in the recurrent
// cache (the K tensor holds the convolution states, the V tensor the scan
// states, one cell per sequence), and the graph that copies states between
// cells.

#include "llama-graph.h"

namespace LLAMA_NS {

struct ggml_cgraph * llm_build_context::build_s_copy() {
    struct ggml_cgraph * gf = ggml_new_graph_custom(ctx0, LLAMA_MAX_NODES, false);

    GGML_ASSERT(kv_self.recurrent);

    struct ggml_tensor * state_copy = build_input(lctx.inp_s_copy, GGML_TYPE_I32, kv_self.size, 1, "inp_s_copy");
    for (int il = 0; il < n_layer; ++il) {
        struct ggml_tensor * conv_states = ggml_reshape_2d(ctx0, kv_self.k_l[il], hparams.n_embd_k_s(), kv_self.size);
        struct ggml_tensor * ssm_states  = ggml_reshape_2d(ctx0, kv_self.v_l[il], hparams.n_embd_v_s(), kv_self.size);
        // every cell gathers the state of its source
        conv_states = ggml_get_rows(ctx0, conv_states, state_copy);
        ssm_states  = ggml_get_rows(ctx0, ssm_states, state_copy);
        ggml_build_forward_expand(gf, ggml_cpy(ctx0, conv_states, kv_self.k_l[il]));
        ggml_build_forward_expand(gf, ggml_cpy(ctx0, ssm_states, kv_self.v_l[il]));
    }
    return gf;
}

struct ggml_cgraph * llm_build_context::build_mamba() {
    struct ggml_cgraph * gf = ggml_new_graph_custom(ctx0, max_nodes, false);

    const int64_t d_conv  = hparams.ssm_d_conv;
    const int64_t d_inner = hparams.ssm_d_inner;
    const int64_t d_state = hparams.ssm_d_state;
    const int64_t dt_rank = hparams.ssm_dt_rank;
    const int64_t n_conv  = d_conv > 0 ? d_conv - 1 : 0; // inputs a convolution state keeps
    const size_t f32      = sizeof(float);

    struct ggml_tensor * inpL       = llm_graph_input_embeddings(ctx0, lctx, hparams, batch, model.tok_embd, cb);
    struct ggml_tensor * state_mask = build_input(lctx.inp_s_mask, GGML_TYPE_F32, 1, n_kv, "inp_s_mask");
    struct ggml_tensor * state_seq  = build_input(lctx.inp_s_seq, GGML_TYPE_I32, n_kv, n_tokens, "inp_s_seq");

    for (int il = 0; il < n_layer; ++il) {
        const llama_layer & layer = model.layers[il];

        struct ggml_tensor * conv_all = ggml_reshape_2d(ctx0, kv_self.k_l[il], n_conv * d_inner, kv_self.size);
        struct ggml_tensor * ssm_all  = ggml_reshape_2d(ctx0, kv_self.v_l[il], d_state * d_inner, kv_self.size);

        // the cells of this micro-batch, cleared where a sequence starts anew
        struct ggml_tensor * conv_states = ggml_view_2d(ctx0, conv_all, n_conv * d_inner, n_kv, conv_all->nb[1],
                                                        kv_head * conv_all->nb[1]);
        struct ggml_tensor * ssm_states  = ggml_view_2d(ctx0, ssm_all, d_state * d_inner, n_kv, ssm_all->nb[1],
                                                        kv_head * ssm_all->nb[1]);
        conv_states = ggml_reshape_3d(ctx0, ggml_mul(ctx0, conv_states, state_mask), n_conv, d_inner, n_kv);
        ssm_states  = ggml_reshape_3d(ctx0, ggml_mul(ctx0, ssm_states, state_mask), d_state, d_inner, n_kv);

        struct ggml_tensor * cur = llm_graph_norm(ctx0, inpL, hparams, layer.attn_norm, nullptr, LLM_NORM_RMS, cb, il);
        cb(cur, "attn_norm", il);

        // the input projection's halves: the scanned x and the gate z
        struct ggml_tensor * xz = ggml_mul_mat(ctx0, layer.ssm_in, cur);
        struct ggml_tensor * x  = ggml_view_2d(ctx0, xz, d_inner, xz->ne[1], xz->nb[1], 0);
        struct ggml_tensor * z  = ggml_view_2d(ctx0, xz, d_inner, xz->ne[1], xz->nb[1], d_inner * f32);

        // convolution outputs, then every cell's window of d_conv inputs
        struct ggml_tensor * conv = ggml_ssm_conv(ctx0, conv_states, x, layer.ssm_conv1d, state_seq);
        {
            // a window's last d_conv - 1 inputs are the cell's next state
            struct ggml_tensor * windows = ggml_view_2d(ctx0, conv, n_conv, d_inner * n_kv, d_conv * f32,
                                                        (1 + d_inner * n_tokens) * f32);
            ggml_build_forward_expand(
                gf, ggml_cpy(ctx0, windows,
                             ggml_view_1d(ctx0, kv_self.k_l[il], n_kv * n_conv * d_inner,
                                          kv_head * n_conv * d_inner * ggml_element_size(kv_self.k_l[il]))));
        }
        x = ggml_view_2d(ctx0, conv, d_inner, n_tokens, d_inner * f32, 0);
        x = ggml_silu(ctx0, ggml_add(ctx0, x, layer.ssm_conv1d_b));

        // the time step, and the input and output projections of the state
        struct ggml_tensor * x_db = ggml_mul_mat(ctx0, layer.ssm_x, x);
        struct ggml_tensor * dt   = ggml_view_2d(ctx0, x_db, dt_rank, n_tokens, x_db->nb[1], 0);
        struct ggml_tensor * B    = ggml_view_2d(ctx0, x_db, d_state, n_tokens, x_db->nb[1], dt_rank * f32);
        struct ggml_tensor * C    = ggml_view_2d(ctx0, x_db, d_state, n_tokens, x_db->nb[1], (dt_rank + d_state) * f32);
        dt = ggml_add(ctx0, ggml_mul_mat(ctx0, layer.ssm_dt, dt), layer.ssm_dt_b);

        // scan outputs, then the updated states
        struct ggml_tensor * y_s = ggml_ssm_scan(ctx0, ssm_states, x, dt, layer.ssm_a, B, C, state_seq);
        ggml_build_forward_expand(
            gf, ggml_cpy(ctx0, ggml_view_1d(ctx0, y_s, d_state * d_inner * n_kv, d_inner * n_tokens * f32),
                         ggml_view_1d(ctx0, kv_self.v_l[il], d_state * d_inner * n_kv,
                                      kv_head * d_state * d_inner * ggml_element_size(kv_self.v_l[il]))));
        struct ggml_tensor * y = ggml_view_2d(ctx0, y_s, d_inner, n_tokens, d_inner * f32, 0);

        build_output_rows(il, {&x, &y, &z, &inpL});

        // the skip connection through D, gated by SiLU(z)
        y   = ggml_add(ctx0, y, ggml_mul(ctx0, x, layer.ssm_d));
        y   = ggml_mul(ctx0, y, ggml_silu(ctx0, z));
        cur = ggml_mul_mat(ctx0, layer.ssm_out, y);
        cur = ggml_add(ctx0, cur, inpL);
        cb(cur, "l_out", il);
        inpL = cur;
    }

    return build_result(gf, build_output(inpL, LLM_NORM_RMS));
}

} // namespace LLAMA_NS
