// The graph of the phi2 architecture: one layer norm per layer feeding
// attention and a GELU feed-forward block side by side, Q, K and V from a
// fused or from separate projections, rotary embedding of the first n_rot
// values of each head, and biases on every projection and on the logits.

#include "llama-graph.h"

#include <cmath>

namespace LLAMA_NS {

struct ggml_cgraph * llm_build_context::build_phi2() {
    struct ggml_cgraph * gf = ggml_new_graph_custom(ctx0, max_nodes, false);

    const int64_t n_embd_head = n_embd_head_v;
    const int64_t n_embd_gqa  = n_embd_head * n_head_kv;
    GGML_ASSERT(n_embd_head == hparams.n_embd_head_k);

    struct ggml_tensor * inpL = llm_graph_input_embeddings(ctx0, lctx, hparams, batch, model.tok_embd, cb);

    struct ggml_tensor * inp_pos = build_inp_pos();
    struct ggml_tensor * KQ_mask = build_inp_KQ_mask();

    for (int il = 0; il < n_layer; ++il) {
        const llama_layer & layer = model.layers[il];

        struct ggml_tensor * attn_in =
            llm_graph_norm(ctx0, inpL, hparams, layer.attn_norm, layer.attn_norm_b, LLM_NORM, cb, il);
        cb(attn_in, "attn_norm", il);

        struct ggml_tensor * attn_out;
        {
            struct ggml_tensor * Qcur;
            struct ggml_tensor * Kcur;
            struct ggml_tensor * Vcur;
            if (layer.wqkv) {
                struct ggml_tensor * cur = ggml_mul_mat(ctx0, layer.wqkv, attn_in);
                cb(cur, "wqkv", il);
                cur = ggml_add(ctx0, cur, layer.bqkv);
                cb(cur, "bqkv", il);

                // each row: Q, then K, then V
                Qcur = ggml_cont(ctx0, ggml_view_2d(ctx0, cur, n_embd, n_tokens, cur->nb[1], 0));
                Kcur = ggml_cont(ctx0, ggml_view_2d(ctx0, cur, n_embd_gqa, n_tokens, cur->nb[1],
                                                    sizeof(float) * n_embd));
                Vcur = ggml_cont(ctx0, ggml_view_2d(ctx0, cur, n_embd_gqa, n_tokens, cur->nb[1],
                                                    sizeof(float) * (n_embd + n_embd_gqa)));
            } else {
                Qcur = ggml_add(ctx0, ggml_mul_mat(ctx0, layer.wq, attn_in), layer.bq);
                Kcur = ggml_add(ctx0, ggml_mul_mat(ctx0, layer.wk, attn_in), layer.bk);
                Vcur = ggml_add(ctx0, ggml_mul_mat(ctx0, layer.wv, attn_in), layer.bv);
            }
            cb(Qcur, "Qcur", il);
            cb(Kcur, "Kcur", il);
            cb(Vcur, "Vcur", il);

            Qcur = ggml_reshape_3d(ctx0, Qcur, n_embd_head, n_head, n_tokens);
            Kcur = ggml_reshape_3d(ctx0, Kcur, n_embd_head, n_head_kv, n_tokens);

            Qcur = build_rope(Qcur, inp_pos, n_rot);
            cb(Qcur, "Qcur", il);

            // scaled here, so that the attention scales by 1
            Qcur = ggml_scale(ctx0, Qcur, 1.0f / sqrtf(float(n_embd_head)));
            cb(Qcur, "Qcur", il);

            Kcur = build_rope(Kcur, inp_pos, n_rot);
            cb(Kcur, "Kcur", il);

            attn_out = llm_graph_kv_attention(ctx0, model, hparams, kv_self, gf, layer.wo, layer.bo, Kcur, Vcur,
                                              Qcur, KQ_mask, nullptr, n_ctx, n_tokens, kv_head, n_kv, 1.0f, cb, il);
        }

        if (il == n_layer - 1) {
            // only the rows that produce output go on
            struct ggml_tensor * inp_out_ids = build_inp_out_ids();
            attn_out = ggml_get_rows(ctx0, attn_out, inp_out_ids);
            inpL     = ggml_get_rows(ctx0, inpL, inp_out_ids);
            attn_in  = ggml_get_rows(ctx0, attn_in, inp_out_ids);
        }

        // the feed-forward block reads the attention's input
        struct ggml_tensor * ffn_out = llm_graph_ffn(ctx0, attn_in, layer.ffn_up, layer.ffn_up_b, nullptr,
                                                     layer.ffn_down, layer.ffn_down_b, nullptr, LLM_FFN_GELU,
                                                     LLM_FFN_SEQ, cb, il);
        cb(ffn_out, "ffn_out", il);

        struct ggml_tensor * cur = ggml_add(ctx0, attn_out, ffn_out);
        cb(cur, "l_out", il);
        cur = ggml_add(ctx0, cur, inpL);
        cb(cur, "l_out", il);

        inpL = cur;
    }

    struct ggml_tensor * cur =
        llm_graph_norm(ctx0, inpL, hparams, model.output_norm, model.output_norm_b, LLM_NORM, cb, -1);
    cb(cur, "result_norm", -1);

    cur = ggml_mul_mat(ctx0, model.output, cur);
    cb(cur, "result_output_no_bias", -1);

    cur = ggml_add(ctx0, cur, model.output_b);
    cb(cur, "result_output", -1);

    ggml_build_forward_expand(gf, cur);
    return gf;
}

} // namespace LLAMA_NS
