// The graph of the plamo architecture: one RMS norm per layer feeding
// attention and the feed-forward block side by side.

#include "llama-graph.h"

#include <cmath>

namespace LLAMA_NS {

// Builds the graph for one batch without computing anything: each ggml call only records a node,
// to be worked out when the returned graph is run. In each layer the normalised input attn_in goes
// to attention and to the feed-forward block alike, and both results are added to the unnormalised
// inpL, which becomes the next layer's input. The output norm and the output matrix then turn the
// last sum into logits.
struct ggml_cgraph * llm_build_context::build_plamo() {
    // deep models need more than the default capacity, as every other graph
    struct ggml_cgraph * gf = ggml_new_graph_custom(ctx0, max_nodes, false);

    const int64_t n_embd_head = n_embd_head_v;
    GGML_ASSERT(n_embd_head == hparams.n_embd_head_k);
    // The rotation below spans whole heads, so a model that rotates only part of a head must stop
    // here.
    GGML_ASSERT(n_embd_head == hparams.n_rot);

    struct ggml_tensor * inpL = llm_graph_input_embeddings(ctx0, lctx, hparams, batch, model.tok_embd, cb);

    struct ggml_tensor * inp_pos = build_inp_pos();
    struct ggml_tensor * KQ_mask = build_inp_KQ_mask();

    for (int il = 0; il < n_layer; ++il) {
        const llama_layer & layer = model.layers[il];

        struct ggml_tensor * attn_in =
            llm_graph_norm(ctx0, inpL, hparams, layer.attn_norm, nullptr, LLM_NORM_RMS, cb, il);
        cb(attn_in, "attn_norm", il);

        struct ggml_tensor * attn_out;
        {
            struct ggml_tensor * Qcur = build_proj(layer.wq, nullptr, attn_in, "Qcur", il);
            struct ggml_tensor * Kcur = build_proj(layer.wk, nullptr, attn_in, "Kcur", il);
            struct ggml_tensor * Vcur = build_proj(layer.wv, nullptr, attn_in, "Vcur", il);

            Qcur = build_rope(ggml_reshape_3d(ctx0, Qcur, n_embd_head, n_head, n_tokens), inp_pos, n_embd_head);
            cb(Qcur, "Qcur", il);
            Kcur = build_rope(ggml_reshape_3d(ctx0, Kcur, n_embd_head, n_head_kv, n_tokens), inp_pos, n_embd_head);
            cb(Kcur, "Kcur", il);

            // The scale is 1 / sqrt(head size): heads of 64 values give a factor of 1/8.
            attn_out = llm_graph_kv_attention(ctx0, model, hparams, kv_self, gf, layer.wo, nullptr, Kcur, Vcur,
                                              Qcur, KQ_mask, nullptr, n_ctx, n_tokens, kv_head, n_kv,
                                              1.0f / sqrtf(float(n_embd_head)), cb, il);
        }

        // All three tensors must shrink by the same row ids, since they are added together below;
        // with 512 tokens and one output row, each goes from 512 rows to 1.
        if (il == n_layer - 1) {
            // only the rows that produce output go on
            struct ggml_tensor * inp_out_ids = build_inp_out_ids();
            attn_in  = ggml_get_rows(ctx0, attn_in, inp_out_ids);
            attn_out = ggml_get_rows(ctx0, attn_out, inp_out_ids);
            inpL     = ggml_get_rows(ctx0, inpL, inp_out_ids);
        }

        // the feed-forward block reads the attention's input
        struct ggml_tensor * ffn_out = llm_graph_ffn(ctx0, attn_in, layer.ffn_up, nullptr, layer.ffn_gate,
                                                     layer.ffn_down, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR,
                                                     cb, il);
        cb(ffn_out, "ffn_out", il);

        struct ggml_tensor * cur = ggml_add(ctx0, ffn_out, attn_out);
        cb(cur, "l_out", il);
        cur = ggml_add(ctx0, cur, inpL);
        cb(cur, "l_out", il);

        inpL = cur;
    }

    struct ggml_tensor * cur = llm_graph_norm(ctx0, inpL, hparams, model.output_norm, nullptr, LLM_NORM_RMS, cb, -1);
    cb(cur, "result_norm", -1);

    cur = ggml_mul_mat(ctx0, model.output, cur);
    cb(cur, "result_output", -1);

    // Walks back from the logits and adds the nodes they depend on.
    ggml_build_forward_expand(gf, cur);
    return gf;
}

} // namespace LLAMA_NS
