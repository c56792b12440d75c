// The graph of the plamo architecture: one RMS norm per layer feeding
// attention and the feed-forward block side by side.

#include "llama-graph.h"

#include <cmath>

namespace LLAMA_NS {

struct ggml_cgraph * llm_build_context::build_plamo() {
    // deep models need more than the default capacity, as every other graph
    struct ggml_cgraph * gf = ggml_new_graph_custom(ctx0, max_nodes, false);

    const int64_t n_embd_head = n_embd_head_v;
    GGML_ASSERT(n_embd_head == hparams.n_embd_head_k);
    GGML_ASSERT(n_embd_head == hparams.n_rot);

    struct ggml_tensor * inp_pos = nullptr;
    struct ggml_tensor * inpL    = build_decoder_inputs(inp_pos);

    for (int il = 0; il < n_layer; ++il) {
        const llama_layer & layer = model.layers[il];

        struct ggml_tensor * attn_in =
            llm_graph_norm(ctx0, inpL, hparams, layer.attn_norm, nullptr, LLM_NORM_RMS, cb, il);
        cb(attn_in, "attn_norm", il);

        struct ggml_tensor * Qcur = build_proj(layer.wq, nullptr, attn_in, "Qcur", il);
        struct ggml_tensor * Kcur = build_proj(layer.wk, nullptr, attn_in, "Kcur", il);
        struct ggml_tensor * Vcur = build_proj(layer.wv, nullptr, attn_in, "Vcur", il);

        build_rope_qk(Qcur, Kcur, inp_pos, n_embd_head, n_embd_head, il);

        struct ggml_tensor * attn_out =
            build_attn(gf, layer.wo, nullptr, Kcur, Vcur, Qcur, 1.0f / sqrtf(float(n_embd_head)), il);

        build_output_rows(il, {&attn_in, &attn_out, &inpL});

        // the feed-forward block reads the attention's input
        struct ggml_tensor * cur = ggml_add(ctx0, build_gated_ffn(layer, attn_in, LLM_FFN_SILU, il), attn_out);
        cb(cur, "l_out", il);
        cur = ggml_add(ctx0, cur, inpL);
        cb(cur, "l_out", il);

        inpL = cur;
    }

    return build_result(gf, build_output(inpL, LLM_NORM_RMS));
}

} // namespace LLAMA_NS
