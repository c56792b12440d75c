// The graph of the gemma architecture: embeddings scaled by sqrt(n_embd),
// RMS-normalised layers whose rotary embedding turns the whole head, queries
// scaled before attention, and a GELU feed-forward block.

#include "llama-graph.h"

#include <cmath>

namespace LLAMA_NS {

struct ggml_cgraph * llm_build_context::build_gemma() {
    struct ggml_cgraph * gf = ggml_new_graph_custom(ctx0, max_nodes, false);

    const int64_t n_embd_head = n_embd_head_k;

    struct ggml_tensor * inp_pos = nullptr;
    struct ggml_tensor * inpL    = ggml_scale(ctx0, build_decoder_inputs(inp_pos), sqrtf(float(n_embd)));
    cb(inpL, "inp_scaled", -1);

    for (int il = 0; il < n_layer; ++il) {
        const llama_layer & layer = model.layers[il];

        struct ggml_tensor * cur = llm_graph_norm(ctx0, inpL, hparams, layer.attn_norm, nullptr, LLM_NORM_RMS, cb, il);
        cb(cur, "attn_norm", il);

        struct ggml_tensor * Qcur = build_proj(layer.wq, nullptr, cur, "Qcur", il);
        struct ggml_tensor * Kcur = build_proj(layer.wk, nullptr, cur, "Kcur", il);
        struct ggml_tensor * Vcur = build_proj(layer.wv, nullptr, cur, "Vcur", il);

        // the whole head turns, whatever n_rot says
        build_rope_qk(Qcur, Kcur, inp_pos, n_embd_head, n_embd_head, il);

        // scaled here, so that the attention scales by 1
        Qcur = ggml_scale(ctx0, Qcur, 1.0f / sqrtf(float(n_embd_head)));
        cb(Qcur, "Qcur_scaled", il);

        cur = build_attn(gf, layer.wo, nullptr, Kcur, Vcur, Qcur, 1.0f, il);

        cur = build_ffn_residual(layer, cur, inpL, LLM_NORM_RMS, LLM_FFN_GELU, il);
        cb(cur, "l_out", il);

        inpL = cur;
    }

    // the output matrix is the token embedding
    return build_result(gf, build_output(inpL, LLM_NORM_RMS));
}

} // namespace LLAMA_NS
