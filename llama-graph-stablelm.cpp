// The graph of the stablelm architecture: layer norms with biases, optional
// per-head Q and K norms, rotary embedding of the first n_rot values of each
// head, and a parallel block in layers without an FFN norm.

#include "llama-graph.h"

#include <cmath>

namespace LLAMA_NS {

struct ggml_cgraph * llm_build_context::build_stablelm() {
    // deep models need more than the default capacity, as every other graph
    struct ggml_cgraph * gf = ggml_new_graph_custom(ctx0, max_nodes, false);

    const int64_t n_embd_head = n_embd_head_v;
    GGML_ASSERT(n_embd_head == hparams.n_embd_head_k);

    struct ggml_tensor * inpL = llm_graph_input_embeddings(ctx0, lctx, hparams, batch, model.tok_embd, cb);

    struct ggml_tensor * inp_pos = build_inp_pos();
    struct ggml_tensor * KQ_mask = build_inp_KQ_mask();

    for (int il = 0; il < n_layer; ++il) {
        const llama_layer & layer = model.layers[il];
        struct ggml_tensor * inpSA = inpL;

        struct ggml_tensor * cur =
            llm_graph_norm(ctx0, inpL, hparams, layer.attn_norm, layer.attn_norm_b, LLM_NORM, cb, il);
        cb(cur, "attn_norm", il);
        struct ggml_tensor * attn_in = cur;

        // self-attention
        {
            struct ggml_tensor * Qcur = build_proj(layer.wq, layer.bq, cur, "Qcur", il);
            struct ggml_tensor * Kcur = build_proj(layer.wk, layer.bk, cur, "Kcur", il);
            struct ggml_tensor * Vcur = build_proj(layer.wv, layer.bv, cur, "Vcur", il);

            Qcur = ggml_reshape_3d(ctx0, Qcur, n_embd_head, n_head, n_tokens);
            cb(Qcur, "Qcur", il);
            Kcur = ggml_reshape_3d(ctx0, Kcur, n_embd_head, n_head_kv, n_tokens);
            cb(Kcur, "Kcur", il);

            // each head normalised over its values, times its own weight row
            if (layer.attn_q_norm) {
                Qcur = llm_graph_norm(ctx0, Qcur, hparams, layer.attn_q_norm, nullptr, LLM_NORM, cb, il);
                cb(Qcur, "Qcur", il);
            }
            if (layer.attn_k_norm) {
                Kcur = llm_graph_norm(ctx0, Kcur, hparams, layer.attn_k_norm, nullptr, LLM_NORM, cb, il);
                cb(Kcur, "Kcur", il);
            }

            Qcur = build_rope(Qcur, inp_pos, n_rot);
            cb(Qcur, "Qcur", il);
            Kcur = build_rope(Kcur, inp_pos, n_rot);
            cb(Kcur, "Kcur", il);

            cur = llm_graph_kv_attention(ctx0, model, hparams, kv_self, gf, layer.wo, nullptr, Kcur, Vcur, Qcur,
                                         KQ_mask, nullptr, n_ctx, n_tokens, kv_head, n_kv,
                                         1.0f / sqrtf(float(n_embd_head)), cb, il);
        }

        if (il == n_layer - 1) {
            // only the rows that produce output go on
            struct ggml_tensor * inp_out_ids = build_inp_out_ids();
            cur     = ggml_get_rows(ctx0, cur, inp_out_ids);
            inpSA   = ggml_get_rows(ctx0, inpSA, inp_out_ids);
            attn_in = ggml_get_rows(ctx0, attn_in, inp_out_ids);
        }

        struct ggml_tensor * ffn_inp = ggml_add(ctx0, cur, inpSA);
        cb(ffn_inp, "ffn_inp", il);

        // without an FFN norm the block reads the attention's input
        if (layer.ffn_norm) {
            cur = llm_graph_norm(ctx0, ffn_inp, hparams, layer.ffn_norm, layer.ffn_norm_b, LLM_NORM, cb, il);
            cb(cur, "ffn_norm", il);
        } else {
            cur = attn_in;
        }

        cur = llm_graph_ffn(ctx0, cur, layer.ffn_up, nullptr, layer.ffn_gate, layer.ffn_down, nullptr, nullptr,
                            LLM_FFN_SILU, LLM_FFN_PAR, cb, il);
        cb(cur, "ffn_out", il);

        cur = ggml_add(ctx0, cur, ffn_inp);
        cb(cur, "l_out", il);

        inpL = cur;
    }

    struct ggml_tensor * cur =
        llm_graph_norm(ctx0, inpL, hparams, model.output_norm, model.output_norm_b, LLM_NORM, cb, -1);
    cb(cur, "result_norm", -1);

    cur = ggml_mul_mat(ctx0, model.output, cur);
    cb(cur, "result_output", -1);

    ggml_build_forward_expand(gf, cur);
    return gf;
}

} // namespace LLAMA_NS
