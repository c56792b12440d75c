// The graph of the command-r architecture: one layer norm per layer feeding
// attention and the feed-forward block side by side, per-head Q and K norms
// where the model has them, and scaled logits.

#include "llama-graph.h"

#include <cmath>

namespace LLAMA_NS {

struct ggml_cgraph * llm_build_context::build_command_r() {
    struct ggml_cgraph * gf = ggml_new_graph_custom(ctx0, max_nodes, false);

    const int64_t n_embd_head = n_embd_head_v;
    GGML_ASSERT(n_embd_head == hparams.n_embd_head_k);
    const float f_logit_scale = hparams.f_logit_scale;

    struct ggml_tensor * inp_pos = nullptr;
    struct ggml_tensor * inpL    = build_decoder_inputs(inp_pos);

    for (int il = 0; il < n_layer; ++il) {
        const llama_layer & layer = model.layers[il];

        struct ggml_tensor * cur = llm_graph_norm(ctx0, inpL, hparams, layer.attn_norm, nullptr, LLM_NORM, cb, il);
        cb(cur, "attn_norm", il);
        // the input of both the attention and the feed-forward block
        struct ggml_tensor * ffn_inp = cur;

        struct ggml_tensor * Qcur = build_proj(layer.wq, nullptr, cur, "Qcur", il);
        struct ggml_tensor * Kcur = build_proj(layer.wk, nullptr, cur, "Kcur", il);
        struct ggml_tensor * Vcur = build_proj(layer.wv, nullptr, cur, "Vcur", il);

        if (layer.attn_q_norm) {
            // each head normalised over its values, times its own weight row
            const size_t es = ggml_element_size(Qcur);
            Qcur = ggml_view_3d(ctx0, Qcur, n_embd_head, n_head, n_tokens, es * n_embd_head, es * n_embd_head * n_head,
                                0);
            cb(Qcur, "Qcur", il);
            Kcur = ggml_view_3d(ctx0, Kcur, n_embd_head, n_head_kv, n_tokens, es * n_embd_head,
                                es * n_embd_head * n_head_kv, 0);
            cb(Kcur, "Kcur", il);

            Qcur = llm_graph_norm(ctx0, Qcur, hparams, layer.attn_q_norm, nullptr, LLM_NORM, cb, il);
            cb(Qcur, "Qcur", il);
            Kcur = llm_graph_norm(ctx0, Kcur, hparams, layer.attn_k_norm, nullptr, LLM_NORM, cb, il);
            cb(Kcur, "Kcur", il);
        }

        build_rope_qk(Qcur, Kcur, inp_pos, n_embd_head, n_rot, il);

        struct ggml_tensor * attn_out =
            build_attn(gf, layer.wo, nullptr, Kcur, Vcur, Qcur, 1.0f / sqrtf(float(n_embd_head)), il);

        build_output_rows(il, {&attn_out, &inpL, &ffn_inp});

        struct ggml_tensor * ffn_out = build_gated_ffn(layer, ffn_inp, LLM_FFN_SILU, il);

        cur = ggml_add(ctx0, ggml_add(ctx0, ffn_out, inpL), attn_out);
        cb(cur, "l_out", il);

        inpL = cur;
    }

    // the output matrix is the token embedding
    struct ggml_tensor * cur = build_output(inpL, LLM_NORM);
    // a NaN scale counts as set
    if (f_logit_scale != 0.0f) {
        cur = ggml_scale(ctx0, cur, f_logit_scale);
    }
    return build_result(gf, cur);
}

} // namespace LLAMA_NS
