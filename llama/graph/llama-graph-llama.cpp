// The graph of the llama architecture: pre-normalised decoder layers with
// rotary positions, grouped-query attention over the cache, and a gated SiLU
// feed-forward block or a mixture of experts.

#include "llama-graph.h"

#include <cmath>

namespace LLAMA_NS {

struct ggml_cgraph * llm_build_context::build_llama() {
    struct ggml_cgraph * gf = ggml_new_graph_custom(ctx0, max_nodes, false);

    const int64_t n_embd_head = hparams.n_embd_head_v;
    GGML_ASSERT(n_embd_head == hparams.n_embd_head_k);
    GGML_ASSERT(n_embd_head == hparams.n_rot);

    struct ggml_tensor * inp_pos = nullptr;
    struct ggml_tensor * inpL    = build_decoder_inputs(inp_pos);

    for (int il = 0; il < n_layer; ++il) {
        const llama_layer & layer = model.layers[il];
        struct ggml_tensor * inpSA = inpL;

        struct ggml_tensor * cur = llm_graph_norm(ctx0, inpL, hparams, layer.attn_norm, nullptr, LLM_NORM_RMS, cb, il);
        cb(cur, "attn_norm", il);

        // self-attention
        struct ggml_tensor * Qcur = build_proj(layer.wq, layer.bq, cur, "Qcur", il);
        struct ggml_tensor * Kcur = build_proj(layer.wk, layer.bk, cur, "Kcur", il);
        struct ggml_tensor * Vcur = build_proj(layer.wv, layer.bv, cur, "Vcur", il);
        build_rope_qk(Qcur, Kcur, inp_pos, n_embd_head, n_rot, il);
        cur = build_attn(gf, layer.wo, layer.bo, Kcur, Vcur, Qcur, 1.0f / sqrtf(float(n_embd_head)), il);

        build_output_rows(il, {&cur, &inpSA});

        struct ggml_tensor * ffn_inp = ggml_add(ctx0, cur, inpSA);
        cb(ffn_inp, "ffn_inp", il);

        cur = llm_graph_norm(ctx0, ffn_inp, hparams, layer.ffn_norm, nullptr, LLM_NORM_RMS, cb, il);
        cb(cur, "ffn_norm", il);
        if (layer.ffn_gate_inp == nullptr) {
            cur = build_gated_ffn(layer, cur, LLM_FFN_SILU, il);
        } else {
            cur = llm_graph_moe_ffn(ctx0, cur, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps,
                                    layer.ffn_down_exps, n_expert, n_expert_used, true, cb, il);
            cb(cur, "ffn_moe_out", il);
        }

        cur = ggml_add(ctx0, cur, ffn_inp);
        cb(cur, "ffn_out", il);

        cur = lctx.cvec.apply_to(ctx0, cur, il);
        cb(cur, "l_out", il);

        inpL = cur;
    }

    return build_result(gf, build_output(inpL, LLM_NORM_RMS));
}

} // namespace LLAMA_NS
