// The graph of the command-r architecture: one layer norm per layer feeding
// attention and the feed-forward block side by side, per-head Q and K norms
// where the model has them, and scaled logits.

#include "llama-graph.h"

#include <cmath>

namespace LLAMA_NS {

// Describes the computation without running it: each ggml call adds a tensor that refers to its
// inputs, and the finished graph is returned for later evaluation. inpL carries the unnormalised
// sum from layer to layer. Within a layer its normalised copy goes to attention and to the
// feed-forward block, and neither sees the other's result; the two outputs meet inpL in one sum at
// the end. After the last layer that sum is normalised and turned into logits.
struct ggml_cgraph * llm_build_context::build_command_r() {
    struct ggml_cgraph * gf = ggml_new_graph_custom(ctx0, max_nodes, false);

    const int64_t n_embd_head = n_embd_head_v;
    // Queries, keys and values are all split with this one head size, so a model whose key and
    // value sizes differ cannot be built here.
    GGML_ASSERT(n_embd_head == hparams.n_embd_head_k);
    const float f_logit_scale = hparams.f_logit_scale;

    struct ggml_tensor * inpL = llm_graph_input_embeddings(ctx0, lctx, hparams, batch, model.tok_embd, cb);

    struct ggml_tensor * inp_pos = build_inp_pos();
    struct ggml_tensor * KQ_mask = build_inp_KQ_mask();

    for (int il = 0; il < n_layer; ++il) {
        const llama_layer & layer = model.layers[il];

        struct ggml_tensor * cur = llm_graph_norm(ctx0, inpL, hparams, layer.attn_norm, nullptr, LLM_NORM, cb, il);
        cb(cur, "attn_norm", il);
        // the input of both the attention and the feed-forward block
        struct ggml_tensor * ffn_inp = cur;

        struct ggml_tensor * attn_out;
        {
            struct ggml_tensor * Qcur = build_proj(layer.wq, nullptr, cur, "Qcur", il);
            struct ggml_tensor * Kcur = build_proj(layer.wk, nullptr, cur, "Kcur", il);
            struct ggml_tensor * Vcur = build_proj(layer.wv, nullptr, cur, "Vcur", il);

            if (layer.attn_q_norm) {
                // each head normalised over its values, times its own weight row
                const size_t es = ggml_element_size(Qcur);
                // The view cuts each token's row into heads without copying, so that the norm runs
                // over a single head, the first dimension. The strides are in bytes: with 4-byte
                // elements, heads of 128 values and 64 heads, the next head starts 512 bytes on
                // and the next token 32768 bytes on.
                Qcur = ggml_view_3d(ctx0, Qcur, n_embd_head, n_head, n_tokens, es * n_embd_head,
                                    es * n_embd_head * n_head, 0);
                cb(Qcur, "Qcur", il);
                // Keys are cut by n_head_kv, which may be smaller than n_head when several query
                // heads share a key head.
                Kcur = ggml_view_3d(ctx0, Kcur, n_embd_head, n_head_kv, n_tokens, es * n_embd_head,
                                    es * n_embd_head * n_head_kv, 0);
                cb(Kcur, "Kcur", il);

                Qcur = llm_graph_norm(ctx0, Qcur, hparams, layer.attn_q_norm, nullptr, LLM_NORM, cb, il);
                cb(Qcur, "Qcur", il);
                Kcur = llm_graph_norm(ctx0, Kcur, hparams, layer.attn_k_norm, nullptr, LLM_NORM, cb, il);
                cb(Kcur, "Kcur", il);
            }

            // Without the head norms Qcur is still one flat row per token and gets its head
            // dimension here; after them it already has this shape and the reshape changes
            // nothing.
            Qcur = build_rope(ggml_reshape_3d(ctx0, Qcur, n_embd_head, n_head, n_tokens), inp_pos, n_rot);
            cb(Qcur, "Qcur", il);
            Kcur = build_rope(ggml_reshape_3d(ctx0, Kcur, n_embd_head, n_head_kv, n_tokens), inp_pos, n_rot);
            cb(Kcur, "Kcur", il);

            attn_out = llm_graph_kv_attention(ctx0, model, hparams, kv_self, gf, layer.wo, nullptr, Kcur, Vcur,
                                              Qcur, KQ_mask, nullptr, n_ctx, n_tokens, kv_head, n_kv,
                                              1.0f / sqrtf(float(n_embd_head)), cb, il);
        }

        if (il == n_layer - 1) {
            // only the rows that produce output go on
            struct ggml_tensor * inp_out_ids = build_inp_out_ids();
            // All three tensors are added together below, so they must keep the same rows in the
            // same order. The cut waits for the last layer's attention because earlier positions
            // still serve as keys and values there.
            attn_out = ggml_get_rows(ctx0, attn_out, inp_out_ids);
            inpL     = ggml_get_rows(ctx0, inpL, inp_out_ids);
            ffn_inp  = ggml_get_rows(ctx0, ffn_inp, inp_out_ids);
        }

        struct ggml_tensor * ffn_out = llm_graph_ffn(ctx0, ffn_inp, layer.ffn_up, nullptr, layer.ffn_gate,
                                                     layer.ffn_down, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR,
                                                     cb, il);
        cb(ffn_out, "ffn_out", il);

        // inpL is the input from before the norm, so the layer adds to the running sum instead of
        // replacing it.
        cur = ggml_add(ctx0, ggml_add(ctx0, ffn_out, inpL), attn_out);
        cb(cur, "l_out", il);

        inpL = cur;
    }

    struct ggml_tensor * cur = llm_graph_norm(ctx0, inpL, hparams, model.output_norm, nullptr, LLM_NORM, cb, -1);
    cb(cur, "result_norm", -1);

    // the token embedding
    cur = ggml_mul_mat(ctx0, model.output, cur);
    // a NaN scale counts as set
    if (f_logit_scale != 0.0f) {
        // A scale of 0 means none is set; multiplying by it would make every logit 0.
        cur = ggml_scale(ctx0, cur, f_logit_scale);
    }
    cb(cur, "result_output", -1);

    ggml_build_forward_expand(gf, cur);
    return gf;
}

} // namespace LLAMA_NS
