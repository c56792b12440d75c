// The graph of the llama architecture: pre-normalised decoder layers with
// rotary positions, grouped-query attention over the cache, and a gated SiLU
// feed-forward block or a mixture of experts.

#include "llama-graph.h"

#include <cmath>

namespace LLAMA_NS {

// Lays out the whole forward pass as a graph and returns it unevaluated. Each layer normalises
// inpL, runs attention and adds the untouched input kept in inpSA to form ffn_inp; that sum is
// normalised, sent through the feed-forward block and added back. The control vector is applied
// last, and the outcome is the next layer's inpL. The Q, K and V biases and the kind of
// feed-forward block are chosen layer by layer from the tensors that are present.
struct ggml_cgraph * llm_build_context::build_llama() {
    struct ggml_cgraph * gf = ggml_new_graph_custom(ctx0, max_nodes, false);

    const int64_t n_embd_head = hparams.n_embd_head_v;
    GGML_ASSERT(n_embd_head == hparams.n_embd_head_k);
    // The rotation has to cover the whole head; together with the check above, one size serves
    // keys, values and rotary dimensions.
    GGML_ASSERT(n_embd_head == hparams.n_rot);

    struct ggml_tensor * inpL = llm_graph_input_embeddings(ctx0, lctx, hparams, batch, model.tok_embd, cb);

    struct ggml_tensor * inp_pos = build_inp_pos();
    struct ggml_tensor * KQ_mask = build_inp_KQ_mask();

    for (int il = 0; il < n_layer; ++il) {
        const llama_layer & layer = model.layers[il];
        // Keeps the input from before the norm for the residual addition after attention.
        struct ggml_tensor * inpSA = inpL;

        struct ggml_tensor * cur = llm_graph_norm(ctx0, inpL, hparams, layer.attn_norm, nullptr, LLM_NORM_RMS, cb, il);
        cb(cur, "attn_norm", il);

        // self-attention
        {
            struct ggml_tensor * Qcur = ggml_mul_mat(ctx0, layer.wq, cur);
            cb(Qcur, "Qcur", il);
            // A null bias means the model has none, and the addition is left out. A present one is
            // a single vector that is added to every token's row.
            if (layer.bq) {
                Qcur = ggml_add(ctx0, Qcur, layer.bq);
                cb(Qcur, "Qcur", il);
            }

            struct ggml_tensor * Kcur = ggml_mul_mat(ctx0, layer.wk, cur);
            cb(Kcur, "Kcur", il);
            if (layer.bk) {
                Kcur = ggml_add(ctx0, Kcur, layer.bk);
                cb(Kcur, "Kcur", il);
            }

            struct ggml_tensor * Vcur = ggml_mul_mat(ctx0, layer.wv, cur);
            cb(Vcur, "Vcur", il);
            if (layer.bv) {
                Vcur = ggml_add(ctx0, Vcur, layer.bv);
                cb(Vcur, "Vcur", il);
            }

            // The rotation takes one position per token from inp_pos and needs tokens in the third
            // dimension, hence the reshape first. A 4096-wide query row with 32 heads becomes 128
            // x 32 for each token.
            Qcur = ggml_rope_custom(ctx0, ggml_reshape_3d(ctx0, Qcur, n_embd_head, n_head, n_tokens), inp_pos,
                                    (int) n_rot, rope_type, 0, n_orig_ctx, freq_base, freq_scale, ext_factor,
                                    attn_factor, beta_fast, beta_slow);
            cb(Qcur, "Qcur", il);

            // Same rotation settings as for the queries, which the products of the two rely on.
            // Only the head count differs: 8 key heads of 128 make a 1024-wide row.
            Kcur = ggml_rope_custom(ctx0, ggml_reshape_3d(ctx0, Kcur, n_embd_head, n_head_kv, n_tokens), inp_pos,
                                    (int) n_rot, rope_type, 0, n_orig_ctx, freq_base, freq_scale, ext_factor,
                                    attn_factor, beta_fast, beta_slow);
            cb(Kcur, "Kcur", il);

            // The score factor is 1/sqrt(head size), about 0.088 for 128, which keeps the products
            // from growing with the head size before the softmax.
            cur = llm_graph_kv_attention(ctx0, model, hparams, kv_self, gf, layer.wo, layer.bo, Kcur, Vcur, Qcur,
                                         KQ_mask, nullptr, n_ctx, n_tokens, kv_head, n_kv,
                                         1.0f / sqrtf(float(n_embd_head)), cb, il);
        }

        if (il == n_layer - 1) {
            // only the rows that produce output go on
            struct ggml_tensor * inp_out_ids = build_inp_out_ids();
            // From here on only the selected rows are computed: with 512 tokens and one wanted
            // output, the last feed-forward block handles one row. inpSA is cut alike so that the
            // addition below still matches.
            cur   = ggml_get_rows(ctx0, cur, inp_out_ids);
            inpSA = ggml_get_rows(ctx0, inpSA, inp_out_ids);
        }

        struct ggml_tensor * ffn_inp = ggml_add(ctx0, cur, inpSA);
        cb(ffn_inp, "ffn_inp", il);

        cur = llm_graph_norm(ctx0, ffn_inp, hparams, layer.ffn_norm, nullptr, LLM_NORM_RMS, cb, il);
        cb(cur, "ffn_norm", il);
        // The router tensor decides: a layer without ffn_gate_inp uses the plain block, one with
        // it the experts. The test is made per layer, so both kinds can occur in one model.
        if (layer.ffn_gate_inp == nullptr) {
            cur = llm_graph_ffn(ctx0, cur, layer.ffn_up, nullptr, layer.ffn_gate, layer.ffn_down, nullptr, nullptr,
                                LLM_FFN_SILU, LLM_FFN_PAR, cb, il);
            cb(cur, "ffn_out", il);
        } else {
            cur = llm_graph_moe_ffn(ctx0, cur, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps,
                                    layer.ffn_down_exps, n_expert, n_expert_used, true, cb, il);
            cb(cur, "ffn_moe_out", il);
        }

        cur = ggml_add(ctx0, cur, ffn_inp);
        cb(cur, "ffn_out", il);

        // Comes after the residual sum, so the change reaches all later layers through inpL; in
        // the last layer it acts on the selected rows only.
        cur = lctx.cvec.apply_to(ctx0, cur, il);
        cb(cur, "l_out", il);

        inpL = cur;
    }

    struct ggml_tensor * cur = llm_graph_norm(ctx0, inpL, hparams, model.output_norm, nullptr, LLM_NORM_RMS, cb, -1);
    cb(cur, "result_norm", -1);

    // Turns each remaining row into one score per vocabulary entry.
    cur = ggml_mul_mat(ctx0, model.output, cur);
    cb(cur, "result_output", -1);

    ggml_build_forward_expand(gf, cur);
    return gf;
}

} // namespace LLAMA_NS
