// The graph of the persimmon architecture: a fused QKV projection holding
// each head's Q, K and V in turn, per-head layer norms of Q and K with one
// 64-value weight and bias, rotary embedding of the first half of each head,
// and a squared-ReLU feed-forward block with biases.

#include "llama-graph.h"

#include <cmath>

namespace LLAMA_NS {

struct ggml_cgraph * llm_build_context::build_persimmon() {
    struct ggml_cgraph * gf = ggml_new_graph_custom(ctx0, max_nodes, false);

    const int64_t n_embd_head = n_embd_head_v;
    GGML_ASSERT(n_embd_head == hparams.n_embd_head_k);
    GGML_ASSERT(n_embd_head / 2 == hparams.n_rot);

    struct ggml_tensor * inp_pos = nullptr;
    struct ggml_tensor * inpL    = build_decoder_inputs(inp_pos);

    for (int il = 0; il < n_layer; ++il) {
        const llama_layer & layer = model.layers[il];
        struct ggml_tensor * residual = inpL;

        struct ggml_tensor * cur =
            llm_graph_norm(ctx0, inpL, hparams, layer.attn_norm, layer.attn_norm_b, LLM_NORM, cb, il);
        cb(cur, "attn_norm", il);

        // self-attention
        {
            cur = ggml_mul_mat(ctx0, layer.wqkv, cur);
            cb(cur, "wqkv", il);
            cur = ggml_add(ctx0, cur, layer.bqkv);
            cb(cur, "bqkv", il);

            GGML_ASSERT(n_head_kv == n_head);

            // each row holds, head after head, that head's Q, K and V
            struct ggml_tensor * tmpqkv = ggml_reshape_4d(ctx0, cur, n_embd_head, 3, n_head, n_tokens);
            cb(tmpqkv, "tmpqkv", il);

            // Q, K and V as three consecutive blocks of head x heads x tokens
            struct ggml_tensor * tmpqkv_perm = ggml_cont(ctx0, ggml_permute(ctx0, tmpqkv, 0, 3, 1, 2));
            cb(tmpqkv_perm, "tmpqkv", il);

            const size_t es = ggml_element_size(tmpqkv_perm);
            const size_t nb1 = es * n_embd_head;
            const size_t nb2 = es * n_embd_head * n_head;

            struct ggml_tensor * tmpq = ggml_view_3d(ctx0, tmpqkv_perm, n_embd_head, n_head, n_tokens, nb1, nb2, 0);
            cb(tmpq, "tmpq", il);
            struct ggml_tensor * tmpk =
                ggml_view_3d(ctx0, tmpqkv_perm, n_embd_head, n_head, n_tokens, nb1, nb2, nb2 * n_tokens);
            cb(tmpk, "tmpk", il);

            // the 64-value weight and bias repeat over the heads and tokens
            tmpq = llm_graph_norm(ctx0, tmpq, hparams, layer.attn_q_norm, layer.attn_q_norm_b, LLM_NORM, cb, il);
            cb(tmpq, "tmpq", il);
            tmpk = llm_graph_norm(ctx0, tmpk, hparams, layer.attn_k_norm, layer.attn_k_norm_b, LLM_NORM, cb, il);
            cb(tmpk, "tmpk", il);

            // the first n_rot values of each head turn, the others pass
            struct ggml_tensor * qrot = ggml_view_3d(ctx0, tmpq, n_rot, n_head, n_tokens, nb1, nb2, 0);
            cb(qrot, "qrot", il);
            struct ggml_tensor * krot = ggml_view_3d(ctx0, tmpk, n_rot, n_head, n_tokens, nb1, nb2, 0);
            cb(krot, "krot", il);
            struct ggml_tensor * qpass = ggml_view_3d(ctx0, tmpq, n_rot, n_head, n_tokens, nb1, nb2, es * n_rot);
            cb(qpass, "qpass", il);
            struct ggml_tensor * kpass = ggml_view_3d(ctx0, tmpk, n_rot, n_head, n_tokens, nb1, nb2, es * n_rot);
            cb(kpass, "kpass", il);

            struct ggml_tensor * qrotated = build_rope(qrot, inp_pos, n_rot);
            cb(qrotated, "qrotated", il);
            struct ggml_tensor * krotated = build_rope(krot, inp_pos, n_rot);
            cb(krotated, "krotated", il);

            // joined along the head values: tokens x heads x values, back
            qrotated = ggml_cont(ctx0, ggml_permute(ctx0, qrotated, 2, 1, 0, 3));
            cb(qrotated, "qrotated", il);
            krotated = ggml_cont(ctx0, ggml_permute(ctx0, krotated, 2, 1, 0, 3));
            cb(krotated, "krotated", il);
            qpass = ggml_cont(ctx0, ggml_permute(ctx0, qpass, 2, 1, 0, 3));
            cb(qpass, "qpass", il);
            kpass = ggml_cont(ctx0, ggml_permute(ctx0, kpass, 2, 1, 0, 3));
            cb(kpass, "kpass", il);

            struct ggml_tensor * Qcur = ggml_concat(ctx0, qrotated, qpass);
            cb(Qcur, "Qcur", il);
            struct ggml_tensor * Kcur = ggml_concat(ctx0, krotated, kpass);
            cb(Kcur, "Kcur", il);

            struct ggml_tensor * Q = ggml_cont(ctx0, ggml_permute(ctx0, Qcur, 2, 1, 0, 3));
            cb(Q, "Q", il);
            Kcur = ggml_cont(ctx0, ggml_permute(ctx0, Kcur, 2, 1, 0, 3));
            cb(Kcur, "Kcur", il);

            struct ggml_tensor * Vcur =
                ggml_view_2d(ctx0, tmpqkv_perm, n_embd_head * n_head, n_tokens, nb2, 2 * nb2 * n_tokens);
            cb(Vcur, "Vcur", il);

            cur = build_attn(gf, layer.wo, layer.bo, Kcur, Vcur, Q, 1.0f / sqrtf(float(n_embd_head)), il);
        }

        build_output_rows(il, {&cur, &residual});

        struct ggml_tensor * ffn_inp = ggml_add(ctx0, residual, cur);
        cb(ffn_inp, "ffn_inp", il);

        cur = llm_graph_norm(ctx0, ffn_inp, hparams, layer.ffn_norm, layer.ffn_norm_b, LLM_NORM, cb, il);
        cb(cur, "ffn_norm", il);

        cur = llm_graph_ffn(ctx0, cur, layer.ffn_up, layer.ffn_up_b, nullptr, layer.ffn_down, layer.ffn_down_b,
                            nullptr, LLM_FFN_RELU_SQR, LLM_FFN_SEQ, cb, il);
        cb(cur, "ffn_out", il);

        cur = ggml_add(ctx0, cur, ffn_inp);
        cb(cur, "l_out", il);

        inpL = cur;
    }

    return build_result(gf, build_output(inpL, LLM_NORM));
}

} // namespace LLAMA_NS
