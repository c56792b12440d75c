// The graph of the gemma architecture: embeddings scaled by sqrt(n_embd),
// RMS-normalised layers whose rotary embedding turns the whole head, queries
// scaled before attention, and a GELU feed-forward block.

#include "llama-graph.h"

#include <cmath>

namespace LLAMA_NS {

// Builds the graph in order from token embeddings to logits, without evaluating it. Each layer has
// two steps in sequence: attention on the normalised input, added back to that input as sa_out,
// then the feed-forward block on the normalised sa_out, added back to sa_out. The result becomes
// inpL for the next layer. The factor that usually belongs to the attention scores is applied to
// the queries here, so the attention call gets 1.0.
struct ggml_cgraph * llm_build_context::build_gemma() {
    struct ggml_cgraph * gf = ggml_new_graph_custom(ctx0, max_nodes, false);

    // The head size is read from the model, not computed as n_embd / n_head, so the heads together
    // may be wider or narrower than the embedding.
    const int64_t n_embd_head = n_embd_head_k;

    struct ggml_tensor * inpL = llm_graph_input_embeddings(ctx0, lctx, hparams, batch, model.tok_embd, cb);
    // Done once, ahead of the loop, so the residual sum starts at this scale: a width of 2048
    // multiplies the embeddings by about 45.25.
    inpL = ggml_scale(ctx0, inpL, sqrtf(float(n_embd)));
    cb(inpL, "inp_scaled", -1);

    struct ggml_tensor * inp_pos = build_inp_pos();
    struct ggml_tensor * KQ_mask = build_inp_KQ_mask();

    for (int il = 0; il < n_layer; ++il) {
        const llama_layer & layer = model.layers[il];

        struct ggml_tensor * cur = llm_graph_norm(ctx0, inpL, hparams, layer.attn_norm, nullptr, LLM_NORM_RMS, cb, il);
        cb(cur, "attn_norm", il);

        // self-attention
        {
            struct ggml_tensor * Qcur = build_proj(layer.wq, nullptr, cur, "Qcur", il);
            struct ggml_tensor * Kcur = build_proj(layer.wk, nullptr, cur, "Kcur", il);
            struct ggml_tensor * Vcur = build_proj(layer.wv, nullptr, cur, "Vcur", il);

            // the whole head turns, whatever n_rot says
            Qcur = build_rope(ggml_reshape_3d(ctx0, Qcur, n_embd_head, n_head, n_tokens), inp_pos, n_embd_head);
            cb(Qcur, "Qcur", il);

            // the attention itself does not scale
            Qcur = ggml_scale(ctx0, Qcur, 1.0f / sqrtf(float(n_embd_head)));
            cb(Qcur, "Qcur_scaled", il);

            // Keys must turn over the same dimensions as the queries, or their products would no
            // longer depend on the distance between positions.
            Kcur = build_rope(ggml_reshape_3d(ctx0, Kcur, n_embd_head, n_head_kv, n_tokens), inp_pos, n_embd_head);
            cb(Kcur, "Kcur", il);

            cur = llm_graph_kv_attention(ctx0, model, hparams, kv_self, gf, layer.wo, nullptr, Kcur, Vcur, Qcur,
                                         KQ_mask, nullptr, n_ctx, n_tokens, kv_head, n_kv, 1.0f, cb, il);
        }

        if (il == n_layer - 1) {
            // only the rows that produce output go on
            struct ggml_tensor * inp_out_ids = build_inp_out_ids();
            // Attention output and residual are cut by the same ids because the next addition
            // pairs them row by row.
            cur  = ggml_get_rows(ctx0, cur, inp_out_ids);
            inpL = ggml_get_rows(ctx0, inpL, inp_out_ids);
        }

        struct ggml_tensor * sa_out = ggml_add(ctx0, cur, inpL);
        cb(sa_out, "sa_out", il);

        cur = llm_graph_norm(ctx0, sa_out, hparams, layer.ffn_norm, nullptr, LLM_NORM_RMS, cb, il);
        cb(cur, "ffn_norm", il);

        cur = llm_graph_ffn(ctx0, cur, layer.ffn_up, nullptr, layer.ffn_gate, layer.ffn_down, nullptr, nullptr,
                            LLM_FFN_GELU, LLM_FFN_PAR, cb, il);
        cb(cur, "ffn_out", il);

        // sa_out is added as it was before ffn_norm, which keeps the residual path free of
        // normalisation.
        cur = ggml_add(ctx0, cur, sa_out);
        cb(cur, "l_out", il);

        inpL = cur;
    }

    struct ggml_tensor * cur = llm_graph_norm(ctx0, inpL, hparams, model.output_norm, nullptr, LLM_NORM_RMS, cb, -1);
    cb(cur, "result_norm", -1);

    // the token embedding
    cur = ggml_mul_mat(ctx0, model.output, cur);
    cb(cur, "result_output", -1);

    ggml_build_forward_expand(gf, cur);
    return gf;
}

} // namespace LLAMA_NS
